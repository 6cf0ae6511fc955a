#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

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
  // Read access too, which a shared writable mapping of the file needs; a file
  // that this call creates is open for both whatever its mode.
  return openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int open_existing_for_writing_at(int dir, const char* name) {
  return openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool remove_file_at(int dir, const char* name) { return unlinkat(dir, name, 0) == 0; }

bool remove_directory_at(int dir, const char* name) {
  return unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

bool truncate_file(int fd) {
  while (ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool copy_range(int in, uint64_t offset, int out, size_t n, size_t* copied) {
  loff_t from = static_cast<loff_t>(offset);
  for (;;) {
    ssize_t r = copy_file_range(in, &from, out, nullptr, n, 0);
    if (r >= 0) {
      *copied = static_cast<size_t>(r);
      return true;
    }
    if (errno != EINTR) return false;
  }
}

int duplicate_descriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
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

PageBuffer::PageBuffer(size_t n) : size(n) {
  void* address =
      mmap(nullptr, n == 0 ? 1 : n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) throw std::bad_alloc();
  bytes = static_cast<uint8_t*>(address);
}

PageBuffer::~PageBuffer() { munmap(bytes, size == 0 ? 1 : size); }

FileHandle::~FileHandle() {
  if (fd >= 0) close(fd);
}

int FileHandle::release() {
  int descriptor = fd;
  fd = -1;
  return descriptor;
}

void FileHandle::reset(int descriptor) {
  if (fd >= 0) close(fd);
  fd = descriptor;
}

}  // namespace platform
