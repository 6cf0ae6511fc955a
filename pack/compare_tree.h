// A directory as one side of a diff (extract/compare.h): its regular files
// walked as create walks a tree, by descriptors and without following a link,
// and opened for the comparison the same way. It lives here, beside the walk,
// because the comparison's library does not reach the writer's.
#ifndef TARNVOLE_PACK_COMPARE_TREE_H_
#define TARNVOLE_PACK_COMPARE_TREE_H_

#include <memory>
#include <string>
#include <vector>

#include "extract/compare.h"
#include "pack/problem.h"
#include "pack/tree.h"

namespace ypf {

// The walk's files and the directories each member of the comparison keeps open
// from one file to the next; side's files view tree's paths.
struct DirectorySide {
  TreeFiles tree;
  std::unique_ptr<DirectoryCache[]> caches;
  DiffSide side;
};

// Walks the directory root (open, kept open by the caller while *directory is
// used) and lists its regular files into *directory, which starts empty, for a
// comparison on at most jobs threads. Links, devices, FIFOs and sockets are left
// out, one warning each. False with *failure when a directory or a file's type
// cannot be read.
bool list_directory_side(int root, unsigned jobs, DirectorySide* directory,
                         std::vector<PackProblem>* warnings, PackProblem* failure);

// What a warning of list_directory_side says of its file, after the file's name:
// "a symbolic link, not compared", for one.
std::string describe_not_compared(const PackProblem& warning);

}  // namespace ypf

#endif  // TARNVOLE_PACK_COMPARE_TREE_H_
