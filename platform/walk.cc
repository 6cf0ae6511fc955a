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
  for (size_t i = keep; i < walk->descriptors.size(); ++i) {
    if (walk->descriptors[i] >= 0) close_file(walk->descriptors[i]);
  }
  walk->components.resize(keep);
  walk->descriptors.resize(keep);
  walk->made.resize(keep);
}

// The first n components, '/'-joined.
std::string joined(const std::vector<std::string>& components, size_t n) {
  std::string path;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) path.push_back('/');
    path.append(components[i]);
  }
  return path;
}

void note_reached(DirectoryWalk* walk, const std::string& path) {
  if (walk->reached.size() < MAX_REACHED) walk->reached.insert(path);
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

// How one directory is entered with make: looked up first, or made first where
// it cannot exist yet (its parent was made by this walk) or is guessed new.
enum class Entry { LOOK_UP, MAKE_FIRST, GUESS_NEW };

// Opens, or with make makes and opens, one directory inside parent. Below a
// directory that this walk made, the child cannot exist yet, so the mkdir comes
// first and the lookup that would fail is saved; a guess is made first too, but
// a mkdir that fails for it leaves the lookup to find what it always found.
// *stood: a guess met something standing at the place.
WalkStatus enter_directory(int parent, bool make, Entry how, const std::string& name, int* fd,
                           bool* made, bool* stood, int* error) {
  *made = false;
  *stood = false;
  if (make && how != Entry::LOOK_UP) {
    if (make_directory_at(parent, name.c_str())) {
      *made = true;
    } else if (errno == EEXIST) {
      *stood = how == Entry::GUESS_NEW;
    } else if (how == Entry::MAKE_FIRST) {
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

// Walks to the directory of the components wanted (not none), from what the walk
// holds, and leaves it held; last_is_leaf: the last of them is a file's own
// directory, for the guesses. Where the walk holds nothing of the way and has
// reached a directory two or more levels further down it before, that directory
// is opened in one call and the walk goes on from there; should the call fail,
// the walk goes the long way, which meets the refusal and names it.
WalkStatus walk_components(DirectoryWalk* walk, const std::vector<std::string>& wanted, bool make,
                           bool last_is_leaf, int* dir, int* error) {
  size_t common = 0;
  while (common < wanted.size() && common < walk->components.size() &&
         wanted[common] == walk->components[common]) {
    ++common;
  }
  // The held directories of the common way go on from the first one held.
  size_t start = common > 0 && walk->descriptors[common - 1] < 0 ? 0 : common;
  std::string prefix;
  if (start + 2 <= wanted.size() && one_call_open_available()) {
    size_t deepest = 0;
    std::string way;
    // Every directory reached has those around it reached as well.
    for (size_t n = 1; n <= wanted.size(); ++n) {
      if (n > 1) way.push_back('/');
      way.append(wanted[n - 1]);
      if (walk->reached.count(way) == 0) break;
      deepest = n;
    }
    if (deepest >= start + 2) {
      prefix = joined(wanted, deepest);
      const int fd = open_directory_beneath(walk->root, prefix.c_str());
      if (fd >= 0) {
        close_from(walk, 0);
        for (size_t i = 0; i < deepest; ++i) {
          walk->components.push_back(wanted[i]);
          walk->descriptors.push_back(i + 1 == deepest ? fd : -1);
          walk->made.push_back(false);
        }
        start = deepest;
      } else {
        prefix.clear();
      }
    }
  }
  if (start < walk->components.size()) close_from(walk, start);
  if (prefix.empty()) prefix = joined(wanted, start);
  for (size_t i = start; i < wanted.size(); ++i) {
    const int parent = i == 0 ? walk->root : walk->descriptors[i - 1];
    if (i > 0) prefix.push_back('/');
    prefix.append(wanted[i]);
    const bool leaf = last_is_leaf && i + 1 == wanted.size();
    // A directory reached before stands, one below a directory just made cannot
    // yet, and one beyond both is guessed.
    Entry how = Entry::LOOK_UP;
    if (!make || walk->reached.count(prefix) != 0) {
      how = Entry::LOOK_UP;
    } else if (i > 0 && walk->made[i - 1]) {
      how = Entry::MAKE_FIRST;
    } else if (leaf ? walk->guess_new_leaves : walk->guess_new_on_the_way) {
      how = Entry::GUESS_NEW;
    }
    int fd = -1;
    bool made = false;
    bool stood = false;
    const WalkStatus status =
        enter_directory(parent, make, how, wanted[i], &fd, &made, &stood, error);
    if (stood) (leaf ? walk->guess_new_leaves : walk->guess_new_on_the_way) = false;
    if (status != WalkStatus::OK) return status;
    walk->components.push_back(wanted[i]);
    walk->descriptors.push_back(fd);
    walk->made.push_back(made);
    note_reached(walk, prefix);
  }
  *dir = walk->descriptors.back();
  return WalkStatus::OK;
}

}  // namespace

DirectoryWalk::~DirectoryWalk() { close_from(this, 0); }

void restart_walk(DirectoryWalk* walk, int root) {
  close_from(walk, 0);
  walk->held.clear();
  walk->opened_in_one_call.clear();
  walk->reached.clear();
  walk->guess_new_leaves = true;
  walk->guess_new_on_the_way = true;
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
  const WalkStatus status = walk_components(walk, wanted, make, true, dir, error);
  if (status == WalkStatus::OK) walk->held.assign(path.data(), path.size());
  return status;
}

WalkStatus create_in_new_directory(DirectoryWalk* walk, std::string_view directory,
                                   const char* leaf, int* fd, int* error) {
  *fd = -1;
  if (directory.empty() || !walk->guess_new_leaves || !one_call_open_available() ||
      walk->held == directory) {
    return WalkStatus::OK;
  }
  const std::string path(directory);
  if (walk->reached.count(path) != 0) return WalkStatus::OK;
  walk->opened_in_one_call.clear();
  const size_t slash = path.rfind('/');
  const std::string_view parent_path =
      slash == std::string::npos ? std::string_view() : directory.substr(0, slash);
  const std::string last = path.substr(slash == std::string::npos ? 0 : slash + 1);
  int parent = walk->root;
  if (!parent_path.empty() && walk->held == parent_path) {
    parent = walk->descriptors.back();
  } else if (!parent_path.empty()) {
    walk->held.clear();
    std::vector<std::string> wanted;
    split_components(parent_path, &wanted);
    // Walking to the directory walks to its parent first: a refusal on the way is
    // the directory's own.
    const WalkStatus status = walk_components(walk, wanted, true, false, &parent, error);
    if (status != WalkStatus::OK) return status;
    walk->held.assign(parent_path.data(), parent_path.size());
  }
  if (!make_directory_at(parent, last.c_str())) {
    // Something stands there, or it cannot be made: the caller's walk finds out
    // which, as it always has.
    if (errno == EEXIST) walk->guess_new_leaves = false;
    return WalkStatus::OK;
  }
  note_reached(walk, path);
  const std::string file = last + "/" + leaf;
  *fd = create_file_beneath(parent, file.c_str());
  walk->opened_in_one_call = path;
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
