#include "pack/compare_tree.h"

#include <algorithm>
#include <utility>

namespace ypf {

bool list_directory_side(int root, unsigned jobs, DirectorySide* directory,
                         std::vector<PackProblem>* warnings, PackProblem* failure) {
  std::vector<PackProblem> walked;
  std::vector<PackProblem> errors;
  // A comparison stores no name, so it goes down any depth.
  WalkRules rules;
  rules.refuse_deep = false;
  if (!walk_operands(root, {"."}, rules, &directory->tree, &walked, &errors, failure)) return false;
  if (!errors.empty()) {
    *failure = errors.front();
    return false;
  }
  // An empty directory holds no file to compare, and goes unmentioned.
  for (PackProblem& warning : walked) {
    if (warning.kind == PackProblemKind::SKIPPED_LINK ||
        warning.kind == PackProblemKind::SKIPPED_SPECIAL || is_walk_difference(warning.kind)) {
      warnings->push_back(std::move(warning));
    }
  }
  // The walk gives the files sorted by path, as a side's files are to be.
  std::vector<ListedFile>& files = directory->side.files;
  files.reserve(directory->tree.files.size());
  for (const ManifestEntry& file : directory->tree.files) {
    ListedFile listed;
    listed.path = std::string(directory->tree.path(file));
    listed.file.size = file.size;
    files.push_back(std::move(listed));
  }
  std::sort(files.begin(), files.end(),
            [](const ListedFile& x, const ListedFile& y) { return x.path < y.path; });
  for (ListedFile& listed : files) listed.file.path = listed.path;
  const unsigned members = std::max(jobs, 1u);
  directory->caches.reset(new DirectoryCache[members]);
  DirectoryCache* caches = directory->caches.get();
  directory->side.compare.open_file = [root, caches](unsigned member, std::string_view path) {
    // Each member keeps the directories it opened last, as the files of one
    // directory often come one after another.
    return open_tree_file(root, path, &caches[member]);
  };
  return true;
}

std::string describe_not_compared(const PackProblem& warning) {
  switch (warning.kind) {
    case PackProblemKind::SKIPPED_LINK:
      return "a symbolic link, not compared";
    case PackProblemKind::SKIPPED_SPECIAL:
      return "not a regular file (a device, FIFO or socket), not compared";
    default:
      if (is_walk_difference(warning.kind)) {
        return "removed or replaced while the tree was walked, not compared";
      }
      return "not compared";
  }
}

}  // namespace ypf
