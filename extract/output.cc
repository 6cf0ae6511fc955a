#include "extract/output.h"

#include <algorithm>
#include <cerrno>

#include "extract/names.h"
#include "platform/file.h"

namespace ypf {

namespace {

// The components of a directory as split_path gives it: none is empty or ".",
// and ".." never reaches here, since output_path_for_name refuses it.
void directory_components(const std::string& directory, std::vector<std::string>* components) {
  components->clear();
  for (size_t start = 0; start < directory.size();) {
    size_t slash = directory.find('/', start);
    if (slash == std::string::npos) slash = directory.size();
    components->emplace_back(directory, start, slash - start);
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

OutputStatus open_directories(OutputTree* tree, const std::string& directory, int* dir,
                              int* error) {
  if (directory.empty()) {
    // A file at the top keeps the directories of the entries around it open.
    *dir = tree->root;
    return OutputStatus::OK;
  }
  // Entries of one directory usually follow each other: then nothing needs
  // splitting or opening.
  if (!tree->last_prefix.empty() && tree->last_prefix == directory) {
    *dir = tree->descriptors.back();
    return OutputStatus::OK;
  }
  tree->last_prefix.clear();
  std::vector<std::string> wanted;
  directory_components(directory, &wanted);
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
  }
  *dir = tree->descriptors.back();
  tree->last_prefix = directory;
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
OutputStatus open_leaf(int dir, const std::string& leaf, int* fd, int* error) {
  if (leaf.empty()) {
    // The name ends with a separator or a "." component: no file can go there.
    *error = EISDIR;
    return OutputStatus::FAILED;
  }
  const char* name = leaf.c_str();
  int attempt = 0;
  for (; attempt < 4; ++attempt) {
    *fd = platform::create_file_at(dir, name);
    if (*fd >= 0) return OutputStatus::OK;
    if (errno != EEXIST) break;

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

OutputStatus open_output_file(OutputTree* tree, const std::string& directory,
                              const std::string& leaf, int* fd, int* error) {
  int dir = -1;
  OutputStatus status = open_directories(tree, directory, &dir, error);
  tree->last_directory = status == OutputStatus::OK ? dir : -1;
  if (status != OutputStatus::OK) return status;
  return open_leaf(dir, leaf, fd, error);
}

OutputStatus open_output_file(OutputTree* tree, const std::string& path, int* fd, int* error) {
  if (path.empty()) {
    *error = ENOENT;
    return OutputStatus::FAILED;
  }
  std::string directory;
  std::string leaf;
  split_path(path, &directory, &leaf);
  return open_output_file(tree, directory, leaf, fd, error);
}

}  // namespace ypf
