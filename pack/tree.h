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

#include "pack/pack.h"
#include "platform/file.h"
#include "platform/walk.h"

namespace ypf {

// A file found, its path kept in TreeFiles::paths: a tree of many small files
// then costs a few bytes a file rather than a heap block for each path.
struct TreeFile {
  uint64_t size = 0;
  uint64_t path_offset = 0;
  uint32_t path_length = 0;
};

struct TreeFiles {
  // The paths one after another, each relative to the directory, '/'-separated,
  // with no "." or empty parts.
  std::string paths;
  std::vector<TreeFile> files;
  std::string_view path(const TreeFile& file) const {
    return std::string_view(paths.data() + file.path_offset, file.path_length);
  }
};

// The file the walk must leave out: the archive being written, when it exists.
struct SkippedFile {
  bool any = false;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// A PATH operand as the walk takes it: its components without the empty and "."
// ones (none: the directory itself). Returns false for one that is absolute or has
// a ".." component.
bool split_operand(const std::string& operand, std::vector<std::string>* components);

// Fills *files, which starts empty, with every regular file below root that the
// operands name, each once, sorted by path; warnings go to *warnings. Returns false with *failure
// set when a directory or a file's type cannot be read, or an operand does not exist.
bool walk_operands(int root, const std::vector<std::string>& operands, const SkippedFile& skip,
                   TreeFiles* files, std::vector<PackProblem>* warnings, PackProblem* failure);

// The directories of the last file opened by open_tree_file, kept open for the
// next: the files of one directory come one after another. One per thread.
using DirectoryCache = platform::DirectoryWalk;

// Opens the file at path below root for reading, by descriptors, refusing a
// symbolic link on the way or at the end (ELOOP or ENOTDIR). Returns -1 with errno
// set on failure.
int open_tree_file(int root, std::string_view path, DirectoryCache* cache);

}  // namespace ypf

#endif  // TARNVOLE_PACK_TREE_H_
