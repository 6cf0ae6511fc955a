// The walk of the files to archive: each PATH below an open directory, by
// descriptors and without following a symbolic link anywhere, so that nothing
// outside the directory is reached. What the format cannot hold is left out with
// a warning each.
#ifndef TARNVOLE_PACK_TREE_H_
#define TARNVOLE_PACK_TREE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pack/entry.h"
#include "pack/problem.h"
#include "platform/file.h"
#include "platform/walk.h"

namespace ypf {

struct TreeFiles {
  // The paths one after another, each relative to the directory, '/'-separated,
  // with no "." or empty parts.
  std::string paths;
  // Each file found, its path, size and stamp filled in.
  std::vector<ManifestEntry> files;
  std::string_view path(const ManifestEntry& file) const {
    return std::string_view(paths.data() + file.path_offset, file.path_length);
  }
};

// What the walk must leave out and how far it may go down.
struct WalkRules {
  // The archive being written, when it exists: left out with a warning.
  bool skip_output = false;
  uint64_t output_device = 0;
  uint64_t output_inode = 0;
  // The output's directory, where the temporaries of its replacement are left out
  // unannounced; output_name is the output's name in it, empty for none.
  uint64_t output_directory_device = 0;
  uint64_t output_directory_inode = 0;
  std::string output_name;
  // How the names are stored, so that a directory too deep for any of its files
  // to have a stored name within a record is refused as soon as it is met; a
  // walk that stores nothing (a comparison) goes down any depth.
  bool refuse_deep = true;
  std::string encoding = "CP932";
  bool raw_names = false;
};

// A PATH operand as the walk takes it: its components without the empty and "."
// ones (none: the directory itself). Returns false for one that is absolute or has
// a ".." component.
bool split_operand(const std::string& operand, std::vector<std::string>* components);

// Fills *files, which starts empty, with every regular file below root that the
// operands name, each once, sorted by path, walking with a stack of its own so
// that the depth of a tree costs no stack of the thread's; warnings go to
// *warnings, and a directory too deep to be stored to *errors, without going into
// it. Returns false with *failure set when a directory or a file's type cannot be
// read, or an operand does not exist.
bool walk_operands(int root, const std::vector<std::string>& operands, const WalkRules& rules,
                   TreeFiles* files, std::vector<PackProblem>* warnings,
                   std::vector<PackProblem>* errors, PackProblem* failure);

// The directories of the last file opened by open_tree_file, kept open for the
// next: the files of one directory come one after another. One per thread.
using DirectoryCache = platform::DirectoryWalk;

// Opens the file at path below root for reading, by descriptors, refusing a
// symbolic link on the way or at the end (ELOOP or ENOTDIR). Returns -1 with errno
// set on failure.
int open_tree_file(int root, std::string_view path, DirectoryCache* cache);

}  // namespace ypf

#endif  // TARNVOLE_PACK_TREE_H_
