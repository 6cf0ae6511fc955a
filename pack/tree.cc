#include "pack/tree.h"

#include <algorithm>
#include <cerrno>

#include "extract/failure.h"
#include "platform/file.h"

namespace ypf {

namespace {

std::string shown(const std::string& path) { return escape_for_message(path.empty() ? "." : path); }

std::string joined(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

struct Walk {
  const SkippedFile* skip;
  TreeFiles* files;
  std::vector<PackProblem>* warnings;
  PackProblem* failure;
};

void warn(Walk* walk, PackProblemKind kind, const std::string& path) {
  PackProblem problem;
  problem.kind = kind;
  problem.path = shown(path);
  walk->warnings->push_back(problem);
}

bool fail(Walk* walk, const std::string& path, int error) {
  walk->failure->kind = PackProblemKind::READ_TREE;
  walk->failure->path = shown(path);
  walk->failure->error = error;
  return false;
}

bool visit(Walk* walk, int dir, const std::string& name, const std::string& path);

// Walks the directory at path, open as fd, in name order.
bool visit_directory(Walk* walk, int fd, const std::string& path) {
  std::vector<std::string> names;
  if (!platform::list_directory(fd, &names)) return fail(walk, path, errno);
  if (names.empty()) warn(walk, PackProblemKind::EMPTY_DIRECTORY, path);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!visit(walk, fd, name, joined(path, name))) return false;
  }
  return true;
}

// What stands at name inside dir, reached as path: a file is taken, a directory
// walked, anything else left out.
bool visit(Walk* walk, int dir, const std::string& name, const std::string& path) {
  platform::FileInfo info;
  if (!platform::file_info_at(dir, name.c_str(), &info)) return fail(walk, path, errno);
  switch (info.kind) {
    case platform::FileKind::REGULAR:
      if (walk->skip->any && info.device == walk->skip->device && info.inode == walk->skip->inode) {
        warn(walk, PackProblemKind::SKIPPED_OUTPUT, path);
      } else {
        TreeFiles* files = walk->files;
        files->files.push_back(
            TreeFile{info.size, files->paths.size(), static_cast<uint32_t>(path.size())});
        files->paths += path;
      }
      return true;
    case platform::FileKind::DIRECTORY: {
      platform::FileHandle sub(platform::open_directory_for_listing_at(dir, name.c_str()));
      if (sub.fd < 0) return fail(walk, path, errno);
      return visit_directory(walk, sub.fd, path);
    }
    case platform::FileKind::SYMLINK:
      warn(walk, PackProblemKind::SKIPPED_LINK, path);
      return true;
    case platform::FileKind::OTHER:
      warn(walk, PackProblemKind::SKIPPED_SPECIAL, path);
      return true;
  }
  return true;
}

}  // namespace

bool split_operand(const std::string& operand, std::vector<std::string>* components) {
  components->clear();
  if (!operand.empty() && operand[0] == '/') return false;
  for (size_t start = 0; start <= operand.size();) {
    size_t end = operand.find('/', start);
    if (end == std::string::npos) end = operand.size();
    std::string part = operand.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") components->push_back(part);
    start = end + 1;
  }
  return true;
}

bool walk_operands(int root, const std::vector<std::string>& operands, const SkippedFile& skip,
                   TreeFiles* files, std::vector<PackProblem>* warnings, PackProblem* failure) {
  Walk walk = {&skip, files, warnings, failure};
  for (const std::string& operand : operands) {
    std::vector<std::string> components;
    if (!split_operand(operand, &components)) {
      failure->kind = PackProblemKind::BAD_PATH;
      failure->path = escape_for_message(operand);
      return false;
    }
    if (components.empty()) {
      platform::FileHandle fd(platform::open_directory_for_listing_at(root, "."));
      if (fd.fd < 0) return fail(&walk, "", errno);
      if (!visit_directory(&walk, fd.fd, "")) return false;
      continue;
    }
    // The directories on the operand's way, each opened without following a link.
    platform::FileHandle dir(platform::duplicate_descriptor(root));
    if (dir.fd < 0) return fail(&walk, "", errno);
    std::string path;
    bool reached = true;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
      path = joined(path, components[i]);
      platform::FileInfo info;
      if (!platform::file_info_at(dir.fd, components[i].c_str(), &info)) {
        return fail(&walk, path, errno);
      }
      if (info.kind == platform::FileKind::SYMLINK) {
        warn(&walk, PackProblemKind::SKIPPED_LINK, path);
        reached = false;
        break;
      }
      platform::FileHandle next(platform::open_directory_at(dir.fd, components[i].c_str()));
      if (next.fd < 0) return fail(&walk, path, errno);
      std::swap(dir.fd, next.fd);
    }
    if (!reached) continue;
    if (!visit(&walk, dir.fd, components.back(), joined(path, components.back()))) return false;
  }
  // An operand inside another names its files twice; each is stored once. Sorted,
  // the second naming of a file follows the first.
  auto path_of = [files](const TreeFile& file) { return files->path(file); };
  std::vector<TreeFile>& found = files->files;
  std::sort(found.begin(), found.end(),
            [&](const TreeFile& a, const TreeFile& b) { return path_of(a) < path_of(b); });
  found.erase(
      std::unique(found.begin(), found.end(),
                  [&](const TreeFile& a, const TreeFile& b) { return path_of(a) == path_of(b); }),
      found.end());
  return true;
}

int open_tree_file(int root, std::string_view path, DirectoryCache* cache) {
  const size_t slash = path.rfind('/');
  const std::string_view directory = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string leaf(path.substr(slash == std::string::npos ? 0 : slash + 1));
  if (cache->root != root) platform::restart_walk(cache, root);
  // One call where it pays; any failure of it is met again by the walk, which
  // gives the reason as the walk alone always has.
  if (platform::one_call_pays(cache, directory)) {
    const int fd =
        platform::open_file_beneath(cache, directory, leaf.c_str(), platform::BeneathOpen::READ);
    if (fd >= 0) return fd;
  }
  int dir = -1;
  int error = 0;
  if (platform::walk_to_directory(cache, directory, false, &dir, &error) !=
      platform::WalkStatus::OK) {
    errno = error;
    return -1;
  }
  return platform::open_file_for_reading_at(dir, leaf.c_str());
}

}  // namespace ypf
