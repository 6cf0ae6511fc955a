// The walk is made of file.h's calls alone, so every system that keeps their
// promises gets it as it is; only the one call beneath a root is the system's.
#include "platform/walk.h"

#include <cerrno>

#include "platform/file.h"

namespace platform {

namespace {

// Enough for the directories of any archive's tree that is walked more than once,
// few enough that a tree of a million directories costs no more than this.
constexpr size_t MAX_REACHED = size_t{1} << 16;

// The components of a path as walk_to_directory takes it.
void split_components(std::string_view path, std::vector<std::string>* components) {
  components->clear();
  for (size_t start = 0; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    components->emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

void close_from(DirectoryWalk* walk, size_t keep) {
  for (size_t i = keep; i < walk->descriptors.size(); ++i) close_file(walk->descriptors[i]);
  walk->components.resize(keep);
  walk->descriptors.resize(keep);
  walk->made.resize(keep);
}

// Why opening a directory on the way failed: a link there is refused as such,
// anything else keeps the open's own reason.
WalkStatus directory_open_failure(int parent, const std::string& name, int* error) {
  const int open_error = errno;
  *error = open_error;
  FileInfo info;
  if ((open_error == ELOOP || open_error == ENOTDIR) && file_info_at(parent, name.c_str(), &info) &&
      info.kind == FileKind::SYMLINK) {
    return WalkStatus::SYMLINK;
  }
  return WalkStatus::FAILED;
}

// Opens, or with make makes and opens, one directory inside parent. Below a
// directory that this walk made, the child cannot exist yet, so the mkdir comes
// first and the lookup that would fail is saved.
WalkStatus enter_directory(int parent, bool make, bool parent_made, const std::string& name,
                           int* fd, bool* made, int* error) {
  *made = false;
  if (make && parent_made) {
    if (make_directory_at(parent, name.c_str())) {
      *made = true;
    } else if (errno != EEXIST) {
      *error = errno;
      return WalkStatus::FAILED;
    }
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    *fd = open_directory_at(parent, name.c_str());
    if (*fd >= 0) return WalkStatus::OK;
    if (errno != ENOENT || !make) return directory_open_failure(parent, name, error);
    if (make_directory_at(parent, name.c_str())) {
      *made = true;
    } else if (errno != EEXIST) {
      // The truthful reason: why the directory could not be made.
      *error = errno;
      return WalkStatus::FAILED;
    }
  }
  *error = ENOENT;
  return WalkStatus::FAILED;
}

}  // namespace

DirectoryWalk::~DirectoryWalk() { close_from(this, 0); }

void restart_walk(DirectoryWalk* walk, int root) {
  close_from(walk, 0);
  walk->held.clear();
  walk->opened_in_one_call.clear();
  walk->reached.clear();
  walk->root = root;
}

WalkStatus walk_to_directory(DirectoryWalk* walk, std::string_view path, bool make, int* dir,
                             int* error) {
  walk->opened_in_one_call.clear();
  if (path.empty()) {
    // A file at the top keeps the directories of the paths around it open.
    *dir = walk->root;
    return WalkStatus::OK;
  }
  if (!walk->held.empty() && walk->held == path) {
    *dir = walk->descriptors.back();
    return WalkStatus::OK;
  }
  walk->held.clear();
  std::vector<std::string> wanted;
  split_components(path, &wanted);
  size_t common = 0;
  while (common < wanted.size() && common < walk->components.size() &&
         wanted[common] == walk->components[common]) {
    ++common;
  }
  close_from(walk, common);
  for (size_t i = common; i < wanted.size(); ++i) {
    const int parent = i == 0 ? walk->root : walk->descriptors[i - 1];
    const bool parent_made = i > 0 && walk->made[i - 1];
    int fd = -1;
    bool made = false;
    const WalkStatus status =
        enter_directory(parent, make, parent_made, wanted[i], &fd, &made, error);
    if (status != WalkStatus::OK) return status;
    walk->components.push_back(wanted[i]);
    walk->descriptors.push_back(fd);
    walk->made.push_back(made);
  }
  *dir = walk->descriptors.back();
  walk->held.assign(path.data(), path.size());
  if (walk->reached.size() < MAX_REACHED) walk->reached.insert(walk->held);
  return WalkStatus::OK;
}

bool one_call_pays(DirectoryWalk* walk, std::string_view directory) {
  if (directory.empty() || !one_call_open_available()) return false;
  if (walk->held == directory || walk->opened_in_one_call == directory) return false;
  return walk->reached.count(std::string(directory)) != 0;
}

int open_file_beneath(DirectoryWalk* walk, std::string_view directory, const char* leaf,
                      BeneathOpen how) {
  std::string path;
  path.reserve(directory.size() + 1 + std::char_traits<char>::length(leaf));
  path.append(directory.data(), directory.size());
  path.push_back('/');
  path.append(leaf);
  const int fd = how == BeneathOpen::CREATE_FOR_WRITING
                     ? create_file_beneath(walk->root, path.c_str())
                     : open_file_for_reading_beneath(walk->root, path.c_str());
  walk->opened_in_one_call.assign(directory.data(), directory.size());
  return fd;
}

}  // namespace platform
