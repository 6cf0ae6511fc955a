#include "extract/output.h"

#include <cerrno>

#include "platform/file.h"

namespace ypf {

namespace {

OutputStatus walk_failure(platform::WalkStatus status) {
  return status == platform::WalkStatus::SYMLINK ? OutputStatus::SYMLINK_IN_PATH
                                                 : OutputStatus::FAILED;
}

bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// The file's own place. A fresh extraction creates it with one call; what already
// stands there is truncated in place only when it is a regular file with no other
// name, and otherwise removed and replaced, so that no link is written through and
// no other name's contents change. Each step is checked against a swap since the
// step before it.
OutputStatus open_leaf(int dir, const char* name, ExistingFile existing, int* fd, int* error) {
  if (*name == '\0') {
    // The name ends with a separator or a "." component: no file can go there.
    *error = EISDIR;
    return OutputStatus::FAILED;
  }
  int attempt = 0;
  for (; attempt < 4; ++attempt) {
    *fd = platform::create_file_at(dir, name);
    if (*fd >= 0) return OutputStatus::OK;
    if (errno != EEXIST) break;
    if (existing == ExistingFile::SKIP) return OutputStatus::EXISTS;
    if (existing == ExistingFile::KEEP) break;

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
      const int open = platform::open_existing_for_writing_at(dir, name);
      if (open < 0) {
        // Anything but a swap leaves the file as it is, but for a read-only file
        // that is to be replaced: then it is removed below and made anew.
        if (errno == ELOOP || errno == ENXIO || errno == ENOENT) continue;
        if (!(errno == EACCES && existing == ExistingFile::REPLACE)) break;
      } else {
        platform::FileInfo now;
        if (platform::file_info(open, &now) && now.kind == platform::FileKind::REGULAR &&
            now.links == 1 && same_file(before, now)) {
          if (!platform::truncate_file(open, 0)) {
            const int saved = errno;
            platform::close_file(open);
            errno = saved;
            break;
          }
          *fd = open;
          return OutputStatus::OK;
        }
        platform::close_file(open);
      }
    }
    if (!platform::remove_file_at(dir, name) && errno != ENOENT) break;
  }
  // Four rounds of something reappearing at the place: a rival is at work there.
  *error = attempt == 4 ? EEXIST : errno;
  return OutputStatus::FAILED;
}

}  // namespace

OutputStatus open_output_file(OutputTree* tree, std::string_view directory, const char* leaf,
                              int* fd, int* error) {
  tree->last_directory = -1;
  tree->last_prefix.assign(directory.data(), directory.size());
  // A fresh file in a directory that stands already costs one call. Whatever
  // keeps that call from it (a missing directory, something at the file's place,
  // a link refused) is met again on the walk below, which names what refused.
  // A directory not reached yet is made and its first file created below its
  // parent in one call, where the walk guesses it new.
  if (*leaf != '\0' && platform::one_call_pays(&tree->walk, directory)) {
    *fd = platform::open_file_beneath(&tree->walk, directory, leaf,
                                      platform::BeneathOpen::CREATE_FOR_WRITING);
    if (*fd >= 0) return OutputStatus::OK;
  } else if (*leaf != '\0') {
    const platform::WalkStatus made =
        platform::create_in_new_directory(&tree->walk, directory, leaf, fd, error);
    if (made != platform::WalkStatus::OK) return walk_failure(made);
    if (*fd >= 0) return OutputStatus::OK;
  }
  int dir = -1;
  const platform::WalkStatus walked =
      platform::walk_to_directory(&tree->walk, directory, true, &dir, error);
  if (walked != platform::WalkStatus::OK) return walk_failure(walked);
  tree->last_directory = dir;
  return open_leaf(dir, leaf, tree->existing, fd, error);
}

int directory_of_last_file(OutputTree& tree) {
  if (tree.last_directory >= 0) return tree.last_directory;
  int error = 0;
  int dir = -1;
  if (platform::walk_to_directory(&tree.walk, tree.last_prefix, false, &dir, &error) !=
      platform::WalkStatus::OK) {
    return -1;
  }
  tree.last_directory = dir;
  return dir;
}

}  // namespace ypf
