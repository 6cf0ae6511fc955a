// Windows' side of replace.h, over file.h's own calls. Windows has no unnamed
// file that can later be given a name, so the new content is always a named
// temporary beside the target (".NAME.ypf-XXXXXX"), renamed over it with
// MoveFileExW once whole; a run that is killed leaves it, and the walk of a tree
// never takes one in. A file's mode and owner are Windows' ACLs, which the
// rename leaves to the directory's inheritance.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/replace.h"
#include "platform/terminal.h"

namespace platform {

namespace {

// The longest part of the target's name that a temporary's name repeats.
constexpr size_t NAME_KEPT = 200;

std::string temporary_prefix(const std::string& target_name) {
  return "." + target_name.substr(0, NAME_KEPT) + ".ypf-";
}

// The directory part of path, with its separator, and the name after it.
void split_target(const std::string& path, std::string* directory, std::string* name) {
  const size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos) {
    directory->clear();
    *name = path;
  } else {
    *directory = path.substr(0, separator + 1);
    *name = path.substr(separator + 1);
  }
}

}  // namespace

Replacement::~Replacement() { cancel_replacement(this); }

bool begin_replacement(const std::string& given, Replacement* r) {
  if (given == "-") {
    if (is_terminal(StandardStream::STANDARD_OUTPUT)) {
      errno = ENOTTY;
      return false;
    }
    r->kind = TargetKind::STREAM;
    r->stream = duplicate_descriptor(1);
    if (r->stream < 0) return false;
    // The archive is made whole first, since its table comes before its data, in
    // a file that goes when it is closed.
    const char* directory = std::getenv("TEMP");
    if (directory == nullptr || directory[0] == '\0') directory = ".";
    r->fd = create_unnamed_file(directory);
    return r->fd >= 0;
  }
  std::string directory;
  split_target(given, &directory, &r->name);
  if (r->name.empty()) {
    errno = EISDIR;
    return false;
  }
  const int existing = open_for_reading(given.c_str());
  if (existing >= 0) {
    FileInfo info;
    const bool known = file_info(existing, &info);
    close_file(existing);
    if (known && info.kind == FileKind::DIRECTORY) {
      errno = EISDIR;
      return false;
    }
    r->kind = TargetKind::REGULAR;
    r->device = info.device;
    r->inode = info.inode;
  } else if (errno == ENOENT) {
    r->kind = TargetKind::NEW;
  } else {
    return false;
  }
  r->fd = create_temporary(directory + temporary_prefix(r->name), &r->temporary);
  return r->fd >= 0;
}

bool finish_replacement(Replacement* r) {
  if (r->kind == TargetKind::STREAM) {
    if (!copy_file_to_stream(r->fd, r->stream)) return false;
    const int stream = r->stream;
    r->stream = -1;
    const bool closed = close_file(stream);
    cancel_replacement(r);
    return closed;
  }
  if (!sync_file(r->fd)) return false;
  // Windows renames no file that is open.
  const int fd = r->fd;
  r->fd = -1;
  if (!close_file(fd)) return false;
  std::string directory;
  std::string ignored;
  split_target(r->temporary, &directory, &ignored);
  if (!rename_over(r->temporary.c_str(), (directory + r->name).c_str())) return false;
  r->temporary.clear();
  return true;
}

void cancel_replacement(Replacement* r) {
  const int saved = errno;
  for (int* fd : {&r->fd, &r->stream, &r->directory}) {
    if (*fd >= 0) close_file(*fd);
    *fd = -1;
  }
  if (!r->temporary.empty()) {
    remove_file(r->temporary.c_str());
    r->temporary.clear();
  }
  errno = saved;
}

bool is_replacement_temporary(const std::string& target_name, const std::string& name) {
  const std::string prefix = temporary_prefix(target_name);
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace platform
