#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace platform {

int open_for_reading(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

int create_for_writing(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool file_size(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // A block device reports its size only through a seek to its end; a pipe or a
  // terminal fails here with ESPIPE.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

namespace {

constexpr uintptr_t HUGE_PAGE_SIZE = uintptr_t{2} << 20;

}  // namespace

void advise_huge_pages(void* buffer, size_t n) {
  uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
  uintptr_t start = (first + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
  uintptr_t end = (first + n) & ~(HUGE_PAGE_SIZE - 1);
  if (end <= start) return;
  int saved = errno;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  errno = saved;
}

bool read_at(int fd, uint64_t offset, void* buffer, size_t n, size_t* got) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return false;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return true;
}

bool write_all(int fd, const void* buffer, size_t n) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (n > 0) {
    ssize_t w = write(fd, in, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    in += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool close_file(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR; retrying
  // could close a descriptor that another open has been given meanwhile.
  return close(fd) == 0;
}

bool make_directory(const char* path) { return mkdir(path, 0777) == 0; }

// Directories are held as O_PATH descriptors: the calls made relative to them need
// only search permission, as a walk by path names does, not read permission.
int open_directory(const char* path) { return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }

int open_directory_at(int dir, const char* name) {
  return openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool make_directory_at(int dir, const char* name) { return mkdirat(dir, name, 0777) == 0; }

int create_file_at(int dir, const char* name) {
  return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int open_existing_for_writing_at(int dir, const char* name) {
  return openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool remove_file_at(int dir, const char* name) { return unlinkat(dir, name, 0) == 0; }

bool truncate_file(int fd) {
  while (ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

namespace {

void fill_info(const struct stat& st, FileInfo* info) {
  if (S_ISREG(st.st_mode)) {
    info->kind = FileKind::REGULAR;
  } else if (S_ISDIR(st.st_mode)) {
    info->kind = FileKind::DIRECTORY;
  } else if (S_ISLNK(st.st_mode)) {
    info->kind = FileKind::SYMLINK;
  } else {
    info->kind = FileKind::OTHER;
  }
  info->links = static_cast<uint64_t>(st.st_nlink);
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

bool file_info_at(int dir, const char* name, FileInfo* info) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  fill_info(st, info);
  return true;
}

bool file_info(int fd, FileInfo* info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  fill_info(st, info);
  return true;
}

const char* error_text(int error) { return strerror(error); }

FileHandle::~FileHandle() {
  if (fd >= 0) close(fd);
}

int FileHandle::release() {
  int descriptor = fd;
  fd = -1;
  return descriptor;
}

}  // namespace platform
