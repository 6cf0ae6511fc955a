#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/file.h"

namespace platform {

bool ensure_standard_descriptors() {
  bool all_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower descriptors are open by now, so the lowest free one, which open
    // returns, is fd itself. An O_PATH descriptor of the root fails every read
    // and write with EBADF, as a closed one would, where /dev/null is missing.
    int opened = open("/dev/null", O_RDWR);
    if (opened < 0) opened = open("/", O_PATH | O_DIRECTORY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      all_open = false;
    }
  }
  return all_open;
}

bool ignore_file_size_signal() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGXFSZ, &action, nullptr) == 0;
}

namespace {

// An open waits for the other end of a FIFO, or for a network file system, long
// enough for a signal to interrupt it; it is then made again.
template <typename Open>
int open_retrying(Open call) {
  int fd;
  do {
    fd = call();
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int open_for_reading(const char* path) {
  return open_retrying([&] { return open(path, O_RDONLY | O_CLOEXEC); });
}

int create_for_writing(const char* path) {
  return open_retrying([&] { return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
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

// Gives the whole blocks of `block` bytes (a power of two) inside the n bytes at
// buffer the advice, if there are any; a hint only, so errno is left as it was.
void advise_blocks(void* buffer, size_t n, uintptr_t block, int advice) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t start = (first + block - 1) & ~(block - 1);
  const uintptr_t end = (first + n) & ~(block - 1);
  if (end <= start) return;
  const int saved = errno;
  madvise(reinterpret_cast<void*>(start), end - start, advice);
  errno = saved;
}

}  // namespace

void advise_huge_pages(void* buffer, size_t n) {
  advise_blocks(buffer, n, HUGE_PAGE_SIZE, MADV_HUGEPAGE);
}

void populate_pages(void* buffer, size_t n) {
#ifdef MADV_POPULATE_WRITE
  advise_blocks(buffer, n, static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
#else
  (void)buffer;
  (void)n;
#endif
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

bool read_at_most(int fd, uint64_t offset, void* buffer, size_t n, size_t* got) {
  for (;;) {
    ssize_t r = pread(fd, buffer, n, static_cast<off_t>(offset));
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return true;
    }
    if (errno != EINTR) {
      *got = 0;
      return false;
    }
  }
}

namespace {

// The one loop behind write_all and write_all_at: at the file's position, or at
// *offset, which it advances, when offset is given.
bool write_whole(int fd, uint64_t* offset, const void* buffer, size_t n) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (n > 0) {
    ssize_t w =
        offset == nullptr ? write(fd, in, n) : pwrite(fd, in, n, static_cast<off_t>(*offset));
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
    if (offset != nullptr) *offset += static_cast<uint64_t>(w);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const void* buffer, size_t n) { return write_whole(fd, nullptr, buffer, n); }

bool close_file(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR; retrying
  // could close a descriptor that another open has been given meanwhile.
  return close(fd) == 0;
}

bool make_directory(const char* path) { return mkdir(path, 0777) == 0; }

// Directories are held as O_PATH descriptors: the calls made relative to them need
// only search permission, as a walk by path names does, not read permission.
int open_directory(const char* path) {
  return open_retrying([&] { return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

int open_directory_at(int dir, const char* name) {
  return open_retrying(
      [&] { return openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

bool make_directory_at(int dir, const char* name) { return mkdirat(dir, name, 0777) == 0; }

// A new file is opened for reading too: a large stream unpacked into it in
// windows reads back what a copy reaches for before its window.
int create_file_at(int dir, const char* name) {
  return open_retrying(
      [&] { return openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
}

int open_existing_for_writing_at(int dir, const char* name) {
  return open_retrying(
      [&] { return openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
}

bool remove_file_at(int dir, const char* name) { return unlinkat(dir, name, 0) == 0; }

namespace {

// Cleared at the first ENOSYS: a kernel before 5.6, or a filter that refuses
// the call, says so on every try.
std::atomic<bool> openat2_available{true};

int open_beneath(int dir, const char* path, int flags, mode_t mode) {
#ifdef SYS_openat2
  if (!openat2_available.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const int fd = open_retrying(
      [&] { return static_cast<int>(syscall(SYS_openat2, dir, path, &how, sizeof how)); });
  if (fd < 0 && errno == ENOSYS) openat2_available.store(false, std::memory_order_relaxed);
  return fd;
#else
  (void)dir;
  (void)path;
  (void)flags;
  (void)mode;
  openat2_available.store(false, std::memory_order_relaxed);
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

int create_file_beneath(int dir, const char* path) {
  return open_beneath(dir, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

int open_file_for_reading_beneath(int dir, const char* path) {
  return open_beneath(dir, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
}

int open_directory_beneath(int dir, const char* path) {
  return open_beneath(dir, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

NameRules system_name_rules() { return NameRules::POSIX; }

bool one_call_open_available() { return openat2_available.load(std::memory_order_relaxed); }

bool truncate_file(int fd, uint64_t size) {
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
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

bool copy_all_at(int in, uint64_t in_offset, int out, uint64_t out_offset, uint64_t n,
                 bool* in_failed) {
  *in_failed = false;
  loff_t from = static_cast<loff_t>(in_offset);
  loff_t to = static_cast<loff_t>(out_offset);
  bool in_kernel = true;
  std::unique_ptr<uint8_t[]> buffer;
  constexpr size_t BUFFER_SIZE = size_t{1} << 20;
  while (n > 0) {
    if (in_kernel) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n, uint64_t{1} << 30));
      const ssize_t r = copy_file_range(in, &from, out, &to, want, 0);
      if (r > 0) {
        n -= static_cast<uint64_t>(r);
        continue;
      }
      if (r == 0) {
        *in_failed = true;
        errno = 0;
        return false;
      }
      if (errno == EINTR) continue;
      // Files on two file systems, or a system or file system without the call.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
      }
      in_kernel = false;
    }
    if (!buffer) buffer.reset(new uint8_t[BUFFER_SIZE]);
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, BUFFER_SIZE));
    size_t got = 0;
    if (!read_at(in, static_cast<uint64_t>(from), buffer.get(), piece, &got)) {
      *in_failed = true;
      return false;
    }
    if (got < piece) {
      *in_failed = true;
      errno = 0;
      return false;
    }
    if (!write_all_at(out, static_cast<uint64_t>(to), buffer.get(), piece)) return false;
    from += static_cast<loff_t>(piece);
    to += static_cast<loff_t>(piece);
    n -= piece;
  }
  return true;
}

int duplicate_descriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int create_named_then_unlinked_file(const char* directory) {
  std::string name = std::string(directory) + "/ypf-archive-XXXXXX";
  int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return -1;
  if (unlink(name.c_str()) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int create_unnamed_file(const char* directory) {
  int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Older kernels and some file systems lack O_TMPFILE; they say so in one of
  // these ways. Any other error (no such directory, no permission) stays.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  return create_named_then_unlinked_file(directory);
}

int open_archive_arriving(const char* path, ArrivingCopy* arriving, ArchiveOpenStep* failed) {
  ArchiveOpenStep ignored = ArchiveOpenStep::NONE;
  if (failed == nullptr) failed = &ignored;
  *failed = ArchiveOpenStep::NONE;
  arriving->input.reset();
  arriving->copy.reset();
  arriving->copied = 0;
  const bool is_stdin = std::strcmp(path, "-") == 0;
  FileHandle input(is_stdin ? duplicate_descriptor(0) : open_for_reading(path));
  if (input.fd < 0) {
    *failed = ArchiveOpenStep::OPEN;
    return -1;
  }
  struct stat st;
  if (fstat(input.fd, &st) != 0) {
    *failed = ArchiveOpenStep::OPEN;
    return -1;
  }
  // Directories are left to the caller, which reports them like any other file
  // that is no archive.
  const bool at_offsets = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode);
  if (at_offsets && !(is_stdin && lseek(input.fd, 0, SEEK_CUR) > 0)) return input.release();
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
  FileHandle copy(create_unnamed_file(directory));
  if (copy.fd < 0) {
    *failed = ArchiveOpenStep::MAKE_COPY;
    return -1;
  }
  const int reader = duplicate_descriptor(copy.fd);
  if (reader < 0) {
    *failed = ArchiveOpenStep::MAKE_COPY;
    return -1;
  }
  arriving->input.reset(input.release());
  arriving->copy.reset(copy.release());
  return reader;
}

bool copy_arrived(ArrivingCopy* arriving, uint64_t end, ArchiveOpenStep* failed) {
  constexpr size_t BUFFER_SIZE = size_t{1} << 20;
  std::unique_ptr<char[]> buffer;
  while (arriving->input.fd >= 0 && arriving->copied < end) {
    if (!buffer) buffer.reset(new char[BUFFER_SIZE]);
    ssize_t got = read(arriving->input.fd, buffer.get(), BUFFER_SIZE);
    if (got < 0) {
      if (errno == EINTR) continue;
      *failed = ArchiveOpenStep::READ_INPUT;
      return false;
    }
    if (got == 0) {
      arriving->input.reset();
      break;
    }
    if (arriving->copied + static_cast<uint64_t>(got) > ARCHIVE_COPY_LIMIT) {
      errno = EFBIG;
      *failed = ArchiveOpenStep::READ_INPUT;
      return false;
    }
    if (!write_all_at(arriving->copy.fd, arriving->copied, buffer.get(),
                      static_cast<size_t>(got))) {
      *failed = ArchiveOpenStep::WRITE_COPY;
      return false;
    }
    arriving->copied += static_cast<uint64_t>(got);
  }
  return true;
}

int open_archive_or_stdin(const char* path, ArchiveOpenStep* failed) {
  ArchiveOpenStep ignored = ArchiveOpenStep::NONE;
  if (failed == nullptr) failed = &ignored;
  ArrivingCopy arriving;
  FileHandle archive(open_archive_arriving(path, &arriving, failed));
  if (archive.fd < 0) return -1;
  if (!copy_arrived(&arriving, UINT64_MAX, failed)) return -1;
  return archive.release();
}

bool own_descriptor_table() {
#ifdef TARNVOLE_SHARED_DESCRIPTOR_TABLE
  // The thread sanitizer's build: it keeps one table for the whole process.
  errno = EPERM;
  return false;
#else
  return unshare(CLONE_FILES) == 0;
#endif
}

namespace {

// The first line of a small file, or "" where it cannot be read.
std::string first_line(const std::string& path) {
  std::string text;
  FILE* in = std::fopen(path.c_str(), "re");
  if (in == nullptr) return text;
  char line[256];
  if (std::fgets(line, sizeof line, in) != nullptr) text = line;
  std::fclose(in);
  return text;
}

// Keeps in *smallest the smaller of two quotas in cores, 0 being none.
void keep_smaller(unsigned* smallest, unsigned cores) {
  if (cores != 0 && (*smallest == 0 || cores < *smallest)) *smallest = cores;
}

// The smallest quota on the way from the group at path up to the hierarchy's root
// below mount, each level read by quota_at; 0 for none.
template <typename QuotaAt>
unsigned smallest_quota(const std::string& mount, std::string path, QuotaAt quota_at) {
  unsigned smallest = 0;
  for (;;) {
    keep_smaller(&smallest, quota_at(mount + path));
    if (path.empty() || path == "/") return smallest;
    const size_t slash = path.find_last_of('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

// The cores that the process's control groups allow, v2 or v1; 0 for no quota.
unsigned cores_of_control_group() {
  FILE* in = std::fopen("/proc/self/cgroup", "re");
  if (in == nullptr) return 0;
  unsigned smallest = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::string entry(line);
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    const size_t first = entry.find(':');
    const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = entry.substr(first + 1, second - first - 1);
    const std::string path = entry.substr(second + 1);
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    if (controllers.empty()) {
      keep_smaller(&smallest, smallest_quota("/sys/fs/cgroup", path, [](const std::string& dir) {
        return cores_in_quota(first_line(dir + "/cpu.max"));
      }));
      continue;
    }
    const std::string padded = "," + controllers + ",";
    if (padded.find(",cpu,") == std::string::npos) continue;
    for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      keep_smaller(&smallest, smallest_quota(mount, path, [](const std::string& dir) {
        return cores_in_quota(first_line(dir + "/cpu.cfs_quota_us"),
                              first_line(dir + "/cpu.cfs_period_us"));
      }));
    }
  }
  std::fclose(in);
  return smallest;
}

}  // namespace

unsigned available_cores() {
  // Read once: a run asks for it at each step it divides, and the control groups'
  // files are a walk of their own.
  static const unsigned available = [] {
    unsigned cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
      cores = static_cast<unsigned>(CPU_COUNT(&set));
    } else {
      const long n = sysconf(_SC_NPROCESSORS_ONLN);
      cores = n > 0 ? static_cast<unsigned>(n) : 1;
    }
    const unsigned quota = cores_of_control_group();
    return quota != 0 && quota < cores ? quota : cores;
  }();
  return available;
}

unsigned threads_address_space_allows(uint64_t per_thread) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || per_thread == 0)
    return UINT32_MAX;
  const uint64_t threads = static_cast<uint64_t>(limit.rlim_cur) / per_thread;
  if (threads == 0) return 1;
  return threads > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(threads);
}

namespace {

FileTime file_time(const struct timespec& t) {
  FileTime time;
  time.seconds = static_cast<int64_t>(t.tv_sec);
  time.nanoseconds = static_cast<uint32_t>(t.tv_nsec);
  return time;
}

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
  info->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  info->modified = file_time(st.st_mtim);
  info->accessed = file_time(st.st_atim);
  info->changed = file_time(st.st_ctim);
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

bool path_info(const char* path, FileInfo* info) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  fill_info(st, info);
  return true;
}

ProcessOwner process_owner() {
  ProcessOwner owner;
  owner.user = static_cast<uint32_t>(getuid());
  owner.group = static_cast<uint32_t>(getgid());
  return owner;
}

int open_directory_for_listing_at(int dir, const char* name) {
  return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool list_directory(int fd, std::vector<std::string>* names) {
  // The stream owns the descriptor it is given, so it gets a copy of its own.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    int saved = errno;
    close(copy);
    errno = saved;
    return false;
  }
  rewinddir(listing);
  errno = 0;
  while (struct dirent* item = readdir(listing)) {
    const char* name = item->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names->push_back(name);
    errno = 0;
  }
  int reason = errno;
  closedir(listing);
  errno = reason;
  return reason == 0;
}

int open_file_for_reading_at(int dir, const char* name) {
  return openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int create_temporary(const std::string& prefix, std::string* path) {
  std::string name = prefix + "XXXXXX";
  int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return -1;
  // mkostemp makes the file 0600; an archive gets the mode any new file would.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    int saved = errno;
    close(fd);
    unlink(name.c_str());
    errno = saved;
    return -1;
  }
  *path = name;
  return fd;
}

bool write_all_at(int fd, uint64_t offset, const void* buffer, size_t n) {
  return write_whole(fd, &offset, buffer, n);
}

bool sync_file(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool rename_over(const char* from, const char* to) {
  if (rename(from, to) != 0) return false;
  std::string directory = to;
  size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return true;
}

bool remove_file(const char* path) { return unlink(path) == 0; }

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
