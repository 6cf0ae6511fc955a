#include "pack/tree.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pack/layout.h"
#include "pack/stored_name.h"
#include "platform/file.h"
#include "platform/replace.h"

namespace ypf {

uint64_t file_stamp(const platform::FileInfo& info) {
  // Each figure mixed in turn, so that no two changes of the file cancel out.
  uint64_t stamp = 0x243F6A8885A308D3ull;
  for (uint64_t figure :
       {info.size, static_cast<uint64_t>(info.modified.seconds),
        uint64_t{info.modified.nanoseconds}, static_cast<uint64_t>(info.changed.seconds),
        uint64_t{info.changed.nanoseconds}, info.inode, info.device}) {
    stamp ^= figure;
    stamp *= 0x9E3779B97F4A7C15ull;
    stamp ^= stamp >> 29;
  }
  return stamp;
}

namespace {

// The directory itself is named "." in messages.
std::string named_path(const std::string& path) { return path.empty() ? "." : path; }

std::string joined(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

struct Walk {
  const WalkRules* rules;
  NameEncoder encoder;
  bool encoder_open = false;
  TreeFiles* files;
  std::vector<PackProblem>* warnings;
  std::vector<PackProblem>* errors;
  PackProblem* failure;
};

void warn(Walk* walk, PackProblemKind kind, const std::string& path) {
  walk->warnings->push_back(left_out(kind, named_path(path)));
}

bool fail(Walk* walk, const std::string& path, int error) {
  *walk->failure = unreadable(PackProblemKind::READ_TREE, named_path(path), error);
  return false;
}

// A directory being listed: its entries in name order and the next to look at.
// Its descriptor is closed by the walk's stack.
struct Level {
  int fd = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
  // False for the operand named on the command line, which must exist.
  bool listed = true;
};

// The walk's own stack, which closes what it holds however the walk ends.
struct LevelStack {
  std::vector<Level> levels;
  ~LevelStack() {
    for (Level& level : levels) platform::close_file(level.fd);
  }
};

// True when no file inside the directory at path could have a stored name that a
// record holds: its own, a separator and one byte of a name already pass it.
bool too_deep(Walk* walk, const std::string& path, uint64_t* length) {
  *length = path.size();
  if (walk->encoder_open) {
    std::string stored;
    PackProblem problem;
    if (store_name(&walk->encoder, path, &stored, &problem)) {
      *length = stored.size();
    } else if (problem.kind == PackProblemKind::NAME_TOO_LONG) {
      *length = problem.figure;
    } else {
      // A name that cannot be stored is reported with each file in it; no charset
      // takes fewer than one byte for four of UTF-8.
      *length = path.size() / 4;
    }
  }
  return *length + 2 > MAX_NAME_LENGTH;
}

// Opens and lists the directory name inside dir, reached as path, into *level.
// Returns false only on a failure; a directory gone or turned into something else
// meanwhile is a warning, and *opened false.
bool open_level(Walk* walk, int dir, const char* name, const std::string& path, Level* level,
                bool* opened) {
  *opened = false;
  platform::FileHandle sub(platform::open_directory_for_listing_at(dir, name));
  if (sub.fd < 0) {
    if (errno == ENOENT) {
      warn(walk, PackProblemKind::VANISHED, path);
      return true;
    }
    if (errno == ELOOP || errno == ENOTDIR) {
      warn(walk, PackProblemKind::CHANGED_KIND, path);
      return true;
    }
    return fail(walk, path, errno);
  }
  platform::FileInfo info;
  if (!platform::file_info(sub.fd, &info) || !platform::list_directory(sub.fd, &level->names)) {
    return fail(walk, path, errno);
  }
  if (level->names.empty()) warn(walk, PackProblemKind::EMPTY_DIRECTORY, path);
  std::sort(level->names.begin(), level->names.end());
  level->device = info.device;
  level->inode = info.inode;
  level->path = path;
  level->fd = sub.release();
  *opened = true;
  return true;
}

// What stands at name inside the directory of parent, reached as path: a file is
// taken, a directory opened into *sub (*descend then true), anything else left out.
bool look_at(Walk* walk, const Level& parent, const std::string& name, const std::string& path,
             Level* sub, bool* descend) {
  *descend = false;
  const WalkRules& rules = *walk->rules;
  platform::FileInfo info;
  if (!platform::file_info_at(parent.fd, name.c_str(), &info)) {
    if (errno == ENOENT && parent.listed) {
      warn(walk, PackProblemKind::VANISHED, path);
      return true;
    }
    return fail(walk, path, errno);
  }
  switch (info.kind) {
    case platform::FileKind::REGULAR:
      if (rules.skip_output && info.device == rules.output_device &&
          info.inode == rules.output_inode) {
        warn(walk, PackProblemKind::SKIPPED_OUTPUT, path);
      } else if (!rules.output_name.empty() && parent.device == rules.output_directory_device &&
                 parent.inode == rules.output_directory_inode &&
                 platform::is_replacement_temporary(rules.output_name, name)) {
        // The output's own temporary, or a run's for it that is still going.
      } else {
        TreeFiles* files = walk->files;
        ManifestEntry file;
        file.path_offset = files->paths.size();
        file.path_length = static_cast<uint16_t>(path.size());
        file.size = info.size;
        file.stamp = file_stamp(info);
        files->files.push_back(file);
        files->paths += path;
      }
      return true;
    case platform::FileKind::DIRECTORY: {
      uint64_t length = 0;
      if (rules.refuse_deep && too_deep(walk, path, &length)) {
        walk->errors->push_back(directory_too_long(path, length, MAX_NAME_LENGTH));
        return true;
      }
      return open_level(walk, parent.fd, name.c_str(), path, sub, descend);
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

// Walks from the directory first, in name order, depth first.
bool walk_from(Walk* walk, Level first) {
  LevelStack stack;
  stack.levels.push_back(std::move(first));
  while (!stack.levels.empty()) {
    Level& top = stack.levels.back();
    if (top.next == top.names.size()) {
      platform::close_file(top.fd);
      stack.levels.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    const std::string path = joined(top.path, name);
    Level sub;
    bool descend = false;
    if (!look_at(walk, top, name, path, &sub, &descend)) return false;
    if (descend) stack.levels.push_back(std::move(sub));
  }
  return true;
}

// The one entry name inside dir, reached as path, walked as if listed there.
bool walk_one(Walk* walk, int dir, const std::string& name, const std::string& path) {
  Level parent;
  platform::FileInfo info;
  if (!platform::file_info(dir, &info)) return fail(walk, path, errno);
  parent.fd = platform::duplicate_descriptor(dir);
  if (parent.fd < 0) return fail(walk, path, errno);
  parent.device = info.device;
  parent.inode = info.inode;
  parent.path = path.substr(0, path.size() - name.size() - (path.size() > name.size() ? 1 : 0));
  parent.names.push_back(name);
  parent.listed = false;
  return walk_from(walk, std::move(parent));
}

}  // namespace

bool split_operand(const std::string& operand, std::vector<std::string>* components) {
  components->clear();
  if (!operand.empty() && operand[0] == '/') return false;
  // "./a//b/" splits into ".", "a", "", "b" and "", which leaves a and b.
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

bool walk_operands(int root, const std::vector<std::string>& operands, const WalkRules& rules,
                   TreeFiles* files, std::vector<PackProblem>* warnings,
                   std::vector<PackProblem>* errors, PackProblem* failure) {
  Walk walk;
  walk.rules = &rules;
  walk.files = files;
  walk.warnings = warnings;
  walk.errors = errors;
  walk.failure = failure;
  // The separator is one byte either way; a charset that cannot be opened is
  // reported by the manifest.
  walk.encoder_open =
      rules.refuse_deep && open_name_encoder(rules.encoding, rules.raw_names, '\\', &walk.encoder);
  for (const std::string& operand : operands) {
    std::vector<std::string> components;
    if (!split_operand(operand, &components)) {
      *failure = bad_path(operand);
      return false;
    }
    if (components.empty()) {
      Level level;
      bool opened = false;
      if (!open_level(&walk, root, ".", "", &level, &opened)) return false;
      if (opened && !walk_from(&walk, std::move(level))) return false;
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
    if (!walk_one(&walk, dir.fd, components.back(), joined(path, components.back()))) return false;
  }
  // An operand inside another names its files twice; each is stored once. Sorted,
  // the second naming of a file follows the first.
  auto path_of = [files](const ManifestEntry& file) { return files->path(file); };
  std::vector<ManifestEntry>& found = files->files;
  std::sort(found.begin(), found.end(), [&](const ManifestEntry& a, const ManifestEntry& b) {
    return path_of(a) < path_of(b);
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [&](const ManifestEntry& a, const ManifestEntry& b) {
                            return path_of(a) == path_of(b);
                          }),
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
