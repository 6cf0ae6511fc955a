#include "extract/output.h"

#include <algorithm>
#include <cerrno>

#include "platform/file.h"

namespace ypf {

namespace {

// The directories that path names before its last '/', as the file system walks
// them: empty and "." components name the directory they are in. ".." never
// reaches here; output_path_for_name refuses it.
void directory_components(const std::string& path, std::vector<std::string>* components) {
  components->clear();
  const size_t end = path.rfind('/');
  if (end == std::string::npos) return;
  for (size_t start = 0; start <= end;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") components->push_back(std::move(part));
    start = slash + 1;
  }
}

void close_from(OutputTree* tree, size_t keep) {
  for (size_t i = keep; i < tree->descriptors.size(); ++i)
    platform::close_file(tree->descriptors[i]);
  tree->components.resize(keep);
  tree->descriptors.resize(keep);
  tree->made.resize(keep);
}

// Why opening a directory on the way failed: a link there is refused as such,
// anything else keeps the open's own reason.
OutputStatus directory_open_failure(int parent, const std::string& name, int* error) {
  const int open_error = errno;
  platform::FileInfo info;
  if ((open_error == ELOOP || open_error == ENOTDIR) &&
      platform::file_info_at(parent, name.c_str(), &info) &&
      info.kind == platform::FileKind::SYMLINK) {
    return OutputStatus::SYMLINK_IN_PATH;
  }
  *error = open_error;
  return OutputStatus::FAILED;
}

// Opens, or makes and opens, one directory inside parent. Below a directory that
// this run made, the child cannot exist yet, so the mkdir comes first and the
// lookup that would fail is saved.
OutputStatus enter_directory(int parent, bool parent_made, const std::string& name, int* fd,
                             bool* made, int* error) {
  *made = false;
  if (parent_made) {
    if (platform::make_directory_at(parent, name.c_str())) {
      *made = true;
    } else if (errno != EEXIST) {
      *error = errno;
      return OutputStatus::FAILED;
    }
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    *fd = platform::open_directory_at(parent, name.c_str());
    if (*fd >= 0) return OutputStatus::OK;
    if (errno != ENOENT) return directory_open_failure(parent, name, error);
    if (platform::make_directory_at(parent, name.c_str())) {
      *made = true;
    } else if (errno != EEXIST) {
      // The truthful reason: why the directory could not be made.
      *error = errno;
      return OutputStatus::FAILED;
    }
  }
  *error = ENOENT;
  return OutputStatus::FAILED;
}

OutputStatus open_directories(OutputTree* tree, const std::string& path, int* dir, int* error,
                              size_t* made_now) {
  *made_now = 0;
  // Entries of one directory usually follow each other: then the text before the
  // last '/' is the same, and nothing needs splitting or opening.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = tree->root;
    return OutputStatus::OK;
  }
  if (!tree->last_prefix.empty() && tree->last_prefix.size() == slash &&
      path.compare(0, slash, tree->last_prefix) == 0) {
    *dir = tree->descriptors.back();
    return OutputStatus::OK;
  }
  tree->last_prefix.clear();
  std::vector<std::string> wanted;
  directory_components(path, &wanted);
  if (wanted.empty()) {
    // A file at the top keeps the directories of the entries around it open.
    *dir = tree->root;
    return OutputStatus::OK;
  }
  size_t common = 0;
  while (common < wanted.size() && common < tree->components.size() &&
         wanted[common] == tree->components[common]) {
    ++common;
  }
  close_from(tree, common);
  for (size_t i = common; i < wanted.size(); ++i) {
    const int parent = i == 0 ? tree->root : tree->descriptors[i - 1];
    const bool parent_made = i > 0 && tree->made[i - 1];
    int fd = -1;
    bool made = false;
    OutputStatus status = enter_directory(parent, parent_made, wanted[i], &fd, &made, error);
    if (status != OutputStatus::OK) return status;
    tree->components.push_back(wanted[i]);
    tree->descriptors.push_back(fd);
    tree->made.push_back(made);
    if (made) ++*made_now;
  }
  *dir = tree->descriptors.back();
  if (slash > 0) tree->last_prefix.assign(path, 0, slash);
  return OutputStatus::OK;
}

bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// The file's own place. A fresh extraction creates it with one call; what already
// stands there is truncated in place only when it is a regular file with no other
// name, and otherwise removed and replaced, so that no link is written through and
// no other name's contents change. Each step is checked against a swap since the
// step before it.
OutputStatus open_leaf(int dir, const std::string& path, const std::string& leaf, int* fd,
                       int* error, bool fresh_only) {
  if (leaf.empty()) {
    // The name ends with a separator, or is empty: no file can go there.
    *error = path.empty() ? ENOENT : EISDIR;
    return OutputStatus::FAILED;
  }
  const char* name = leaf.c_str();
  int attempt = 0;
  for (; attempt < 4; ++attempt) {
    *fd = platform::create_file_at(dir, name);
    if (*fd >= 0) return OutputStatus::OK;
    if (errno != EEXIST) break;
    if (fresh_only) return OutputStatus::NOT_FRESH;

    platform::FileInfo before;
    if (!platform::file_info_at(dir, name, &before)) {
      if (errno == ENOENT) continue;
      break;
    }
    if (before.kind == platform::FileKind::DIRECTORY) {
      errno = EISDIR;
      break;
    }
    if (before.kind == platform::FileKind::REGULAR && before.links == 1) {
      int existing = platform::open_existing_for_writing_at(dir, name);
      if (existing < 0) {
        // Anything but a swap (no write permission, say) leaves the file as it is.
        if (errno == ELOOP || errno == ENXIO || errno == ENOENT) continue;
        break;
      }
      platform::FileInfo now;
      if (platform::file_info(existing, &now) && now.kind == platform::FileKind::REGULAR &&
          now.links == 1 && same_file(before, now)) {
        if (!platform::truncate_file(existing)) {
          const int saved = errno;
          platform::close_file(existing);
          errno = saved;
          break;
        }
        *fd = existing;
        return OutputStatus::OK;
      }
      platform::close_file(existing);
    }
    if (!platform::remove_file_at(dir, name) && errno != ENOENT) break;
  }
  // Four rounds of something reappearing at the place: a rival is at work there.
  *error = attempt == 4 ? EEXIST : errno;
  return OutputStatus::FAILED;
}

}  // namespace

OutputTree::~OutputTree() { close_from(this, 0); }

OutputStatus open_output_file(OutputTree* tree, const std::string& path, int* fd, int* error,
                              FreshFile* fresh) {
  int dir = -1;
  size_t made_now = 0;
  OutputStatus status = open_directories(tree, path, &dir, error, &made_now);
  if (fresh != nullptr) fresh->directories_made = made_now;
  tree->last_directory = status == OutputStatus::OK ? dir : -1;
  if (status != OutputStatus::OK) return status;
  const size_t slash = path.rfind('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return open_leaf(dir, path, leaf, fd, error, fresh != nullptr && fresh->required);
}

void take_back_fresh_file(OutputTree* tree, const std::string& path, const FreshFile& fresh) {
  const size_t slash = path.rfind('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (tree->last_directory >= 0) platform::remove_file_at(tree->last_directory, leaf.c_str());
  // The directories made for it are the innermost ones of the chain kept open, each
  // removed through its parent's descriptor, innermost first.
  const size_t made = std::min(fresh.directories_made, tree->components.size());
  const size_t keep = tree->components.size() - made;
  for (size_t i = tree->components.size(); i-- > keep;) {
    const int parent = i == 0 ? tree->root : tree->descriptors[i - 1];
    platform::remove_directory_at(parent, tree->components[i].c_str());
  }
  close_from(tree, keep);
  tree->last_prefix.clear();
  tree->last_directory = -1;
}

}  // namespace ypf
