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
constexpr size_t HUGE_PAGES_FROM = size_t{8} << 20;

// A large read lands in memory just allocated and never touched, so each of its
// 4 KiB pages costs a fault. Asked for first, huge pages cost one fault per 2 MiB
// and spare the TLB, which makes such a read several times faster. Only the
// 2 MiB-aligned interior of the buffer is advised, so nothing outside it is ever
// made resident; the advice is a hint, and its result is not needed.
void advise_huge_pages(void* buffer, size_t n) {
  if (n < HUGE_PAGES_FROM) return;
  uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
  uintptr_t start = (first + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
  uintptr_t end = (first + n) & ~(HUGE_PAGE_SIZE - 1);
  if (end <= start) return;
  int saved = errno;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  errno = saved;
}

}  // namespace

bool read_at(int fd, uint64_t offset, void* buffer, size_t n, size_t* got) {
  auto* out = static_cast<unsigned char*>(buffer);
  advise_huge_pages(buffer, n);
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
