// The directories of a stack as ypf mount serves them: every directory that the
// stack's files need, with its subdirectories and files each sorted by name, so
// that a lookup is a binary search and a listing a walk of one range. Built once
// at mount time in a few arrays, one element per directory and one per file, and
// never changed after: the readers share it without a lock. It points into the
// stack's entries and their archives' text, which must outlive it.
#ifndef TARNVOLE_YPF_MOUNT_TREE_H_
#define TARNVOLE_YPF_MOUNT_TREE_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "extract/stack.h"

namespace ypf_cli {

struct MountDirectory {
  std::string_view name;         // its own component; empty for the root
  uint32_t parent = 0;           // the root is its own
  uint32_t first_directory = 0;  // its subdirectories, in MountTree::subdirectories
  uint32_t directory_count = 0;
  uint32_t first_file = 0;  // its files, in MountTree::files
  uint32_t file_count = 0;
};

struct MountTree {
  std::vector<MountDirectory> directories;  // [0] is the root
  std::vector<uint32_t> subdirectories;     // directory numbers, by parent, then name
  std::vector<uint32_t> files;              // stack positions, by directory, then name
};

// Builds the tree of the stack's entries. Components of a directory that are
// empty or "." are skipped, as the file system walks them; of two entries that
// land on one file the later in the stack stands.
void build_mount_tree(const ypf::Stack& stack, MountTree* tree);

// What a name in a directory is: a directory by its number, or a file by its place
// in MountTree::files.
struct MountChild {
  bool found = false;
  bool is_directory = false;
  uint32_t number = 0;
};
MountChild find_child(const MountTree& tree, const ypf::Stack& stack, uint32_t directory,
                      std::string_view name);

}  // namespace ypf_cli

#endif  // TARNVOLE_YPF_MOUNT_TREE_H_
