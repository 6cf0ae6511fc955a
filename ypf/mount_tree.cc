/*
 * Turns the flat list of stacked entries into a directory tree and looks names up in it.
 * build_mount_tree numbers the directories found in the entries' paths, then sorts files and
 * subdirectories so that the children of one directory form one run, which the directory records
 * as a first place and a count. find_child searches those runs by halving, so it relies on the
 * order the build leaves behind. Directory names stay views of the paths, so the text behind them
 * must outlive the tree.
 */
#include "ypf/mount_tree.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace ypf_cli {

namespace {

// The parent is part of the key because one name may occur under several directories: "a/x" and
// "b/x" need two numbers for "x".
struct DirectoryKey {
  uint32_t parent;
  std::string_view name;
  bool operator==(const DirectoryKey& other) const {
    return parent == other.parent && name == other.name;
  }
};

struct DirectoryKeyHash {
  size_t operator()(const DirectoryKey& key) const {
    return std::hash<std::string_view>()(key.name) * 31 + key.parent;
  }
};

}  // namespace

void build_mount_tree(const ypf::Stack& stack, MountTree* tree) {
  const std::vector<ypf::PlannedEntry>& entries = stack.entries;
  tree->directories.assign(1, MountDirectory());
  std::unordered_map<DirectoryKey, uint32_t, DirectoryKeyHash> known;
  std::vector<uint32_t> file_directory(entries.size(), 0);
  std::string_view last_path;
  uint32_t last_directory = 0;
  bool have_last = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view path = entries[i].directory();
    // The files of one directory mostly follow each other.
    if (have_last && path == last_path) {
      file_directory[i] = last_directory;
      continue;
    }
    uint32_t at = 0;
    size_t start = 0;
    // Empty and "." parts are skipped: "a//b/" gives "a", "", "b" and "", so it ends at the same
    // directory as "a/b". An empty path stays at 0, the root.
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view part = path.substr(start, end - start);
      start = end + 1;
      if (part.empty() || part == ".") continue;
      // The number offered is the place push_back fills next; for a known key emplace changes
      // nothing and place holds the earlier number.
      auto [place, added] =
          known.emplace(DirectoryKey{at, part}, static_cast<uint32_t>(tree->directories.size()));
      if (added) {
        MountDirectory d;
        d.name = part;
        d.parent = at;
        tree->directories.push_back(d);
      }
      at = place->second;
    }
    file_directory[i] = at;
    last_path = path;
    last_directory = at;
    have_last = true;
  }
  known = {};

  // Files by directory, then name; of equal ones the later in the stack stands.
  std::vector<uint32_t>& files = tree->files;
  files.resize(entries.size());
  std::iota(files.begin(), files.end(), 0);
  // The byte order here must agree with the string_view comparison in find_child, or its search
  // would miss names.
  auto leaf_order = [&](uint32_t a, uint32_t b) {
    if (file_directory[a] != file_directory[b]) return file_directory[a] < file_directory[b];
    return std::strcmp(entries[a].leaf(), entries[b].leaf()) < 0;
  };
  std::stable_sort(files.begin(), files.end(), leaf_order);
  size_t kept = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    // The stable sort leaves equal files in stack order, so dropping each one whose successor is
    // equal keeps the last: of positions 2 and 7 with the same path, 7 stays.
    if (i + 1 < files.size() && !leaf_order(files[i], files[i + 1])) continue;
    files[kept++] = files[i];
  }
  files.resize(kept);
  files.shrink_to_fit();
  for (size_t i = 0; i < files.size(); ++i) {
    MountDirectory& d = tree->directories[file_directory[files[i]]];
    if (d.file_count == 0) d.first_file = static_cast<uint32_t>(i);
    ++d.file_count;
  }
  file_directory = {};

  std::vector<uint32_t>& subdirectories = tree->subdirectories;
  const std::vector<MountDirectory>& all = tree->directories;
  subdirectories.resize(all.size() - 1);
  // Starts at 1 because the root is no directory's child.
  std::iota(subdirectories.begin(), subdirectories.end(), 1);
  std::sort(subdirectories.begin(), subdirectories.end(), [&](uint32_t a, uint32_t b) {
    return all[a].parent != all[b].parent ? all[a].parent < all[b].parent
                                          : all[a].name < all[b].name;
  });
  for (size_t i = 0; i < subdirectories.size(); ++i) {
    MountDirectory& parent = tree->directories[all[subdirectories[i]].parent];
    if (parent.directory_count == 0) parent.first_directory = static_cast<uint32_t>(i);
    ++parent.directory_count;
  }
}

// Directories are searched first, so a directory hides a file of the same name.
MountChild find_child(const MountTree& tree, const ypf::Stack& stack, uint32_t directory,
                      std::string_view name) {
  MountChild child;
  const MountDirectory& d = tree.directories[directory];
  const uint32_t* dirs = tree.subdirectories.data() + d.first_directory;
  const uint32_t* dir = std::lower_bound(
      dirs, dirs + d.directory_count, name,
      [&](uint32_t a, std::string_view n) { return tree.directories[a].name < n; });
  if (dir != dirs + d.directory_count && tree.directories[*dir].name == name) {
    child.found = true;
    child.is_directory = true;
    child.number = *dir;
    return child;
  }
  const uint32_t* files = tree.files.data() + d.first_file;
  const uint32_t* file =
      std::lower_bound(files, files + d.file_count, name, [&](uint32_t a, std::string_view n) {
        return std::string_view(stack.entries[a].leaf()) < n;
      });
  if (file != files + d.file_count && name == stack.entries[*file].leaf()) {
    child.found = true;
    // A file's number is its place in the whole files list, not in the directory's run nor its
    // stack position; a directory's is its index in directories.
    child.number = static_cast<uint32_t>(file - tree.files.data());
  }
  return child;
}

}  // namespace ypf_cli
