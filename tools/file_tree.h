// Lists a directory tree in the order an archive of it holds its files: names
// sorted byte-wise, each directory before what it contains. Used by the archive
// tool and the benchmark, so both see the same tree the same way.
#ifndef TARNVOLE_TOOLS_FILE_TREE_H_
#define TARNVOLE_TOOLS_FILE_TREE_H_

#include <string>
#include <vector>

namespace ypf {

struct TreeItem {
  std::string path;  // relative to the tree's root, '/' between its parts
  bool is_directory;
};

// Appends every directory and regular file below root to *items; other kinds of
// file are passed over. Returns false, with errno set, when a directory cannot be
// read or an entry cannot be examined.
bool list_tree(const std::string& root, std::vector<TreeItem>* items);

}  // namespace ypf

#endif  // TARNVOLE_TOOLS_FILE_TREE_H_
