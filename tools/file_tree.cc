/*
 * Walks a directory tree depth first: list_below calls itself for each subdirectory, handing down
 * the path relative to the root, and all levels append to the same vector.
 */
#include "tools/file_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace ypf {

namespace {

bool list_below(const std::string& root, const std::string& relative,
                std::vector<TreeItem>* items) {
  std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> children;
  while (dirent* d = readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      children.push_back(d->d_name);
    }
  }
  // Closed before the recursion, so that deep trees do not pile up open handles.
  closedir(dir);
  // Sorting within each directory keeps its contents right behind it: a, a/b, a.txt. Sorting whole
  // paths would put a.txt before a/b.
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) {
    std::string name = relative.empty() ? child : relative + "/" + child;
    struct stat st;
    if (stat((root + "/" + name).c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      items->push_back({name, true});
      if (!list_below(root, name, items)) return false;
    } else if (S_ISREG(st.st_mode)) {
      items->push_back({name, false});
    }
  }
  return true;
}

}  // namespace

bool list_tree(const std::string& root, std::vector<TreeItem>* items) {
  return list_below(root, "", items);
}

}  // namespace ypf
