// The contracts of file.h over the Windows C run-time's descriptors and the
// Win32 file calls behind them. Names are converted to UTF-16 and every file is
// opened with a wide call, so that they land under the names a Japanese Windows
// shows whatever the system's code page: the paths a user typed from that code
// page, as the run-time gave them in argv; the names inside an output or input
// tree from tree_name_charset(). Descriptors are the run-time's, in binary mode,
// so that no line end is translated.
//
// A directory descriptor is a run-time descriptor over a directory handle, kept
// in a table beside its full path: the calls relative to it open that path and
// the name, never following a reparse point (a symbolic link or a junction) at
// the name. The handle is opened without FILE_SHARE_DELETE, so that while it is
// held the directory cannot be renamed or removed, and nothing can swap another
// directory in under the path.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/file.h"
#include "platform/windows_shared.h"

namespace platform {

using windows::code_page_of;
using windows::descriptor_for;
using windows::errno_for;
using windows::fail_with_last_error;
using windows::handle_of;
using windows::narrow_tree_name;
using windows::user_path;
using windows::widen;
using windows::widen_tree_name;

namespace {

// The directories open as descriptors, by descriptor: their full paths, each
// with the \\?\ prefix that lifts MAX_PATH.
std::mutex directories_mutex;
std::map<int, std::wstring>& directories() {
  static std::map<int, std::wstring>* table = new std::map<int, std::wstring>;
  return *table;
}

bool directory_path(int dir, std::wstring* path) {
  std::lock_guard<std::mutex> lock(directories_mutex);
  auto found = directories().find(dir);
  if (found == directories().end()) {
    errno = EBADF;
    return false;
  }
  *path = found->second;
  return true;
}

// The full path of name inside the open directory dir. The name is one
// component; "." and ".." never reach here.
bool path_at(int dir, const char* name, std::wstring* path) {
  std::wstring wide_name;
  if (!directory_path(dir, path)) return false;
  widen_tree_name(name, code_page_of(tree_name_charset()), &wide_name);
  if (wide_name.empty()) {
    errno = ENOENT;
    return false;
  }
  // "." is the directory itself, as the POSIX calls take it.
  if (wide_name == L".") return true;
  if (path->empty() || path->back() != L'\\') path->push_back(L'\\');
  *path += wide_name;
  return true;
}

bool is_reparse_point(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens the directory at path and enters it in the table; follow says whether a
// reparse point there is followed (the directory the user named) or refused
// with ELOOP (one inside a tree).
int open_directory_path(const std::wstring& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_with_last_error(-1);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    errno = errno_for(error);
    return -1;
  }
  if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    errno = ELOOP;
    return -1;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    errno = ENOTDIR;
    return -1;
  }
  std::wstring full = path;
  wchar_t buffer[32768];
  const DWORD length = GetFinalPathNameByHandleW(handle, buffer, 32768, VOLUME_NAME_DOS);
  if (length > 0 && length < 32768) {
    full.assign(buffer, length);
  } else {
    const DWORD got = GetFullPathNameW(path.c_str(), 32768, buffer, nullptr);
    if (got > 0 && got < 32768) full = std::wstring(L"\\\\?\\") + std::wstring(buffer, got);
  }
  const int fd = descriptor_for(handle, _O_RDONLY);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> lock(directories_mutex);
  directories()[fd] = full;
  return fd;
}

// Opens an existing file inside a tree, the reparse point itself where one
// stands there; refused with ELOOP then, when refuse_reparse says so.
int open_file_path(const std::wstring& path, DWORD access, DWORD disposition, int crt_flags,
                   bool refuse_reparse) {
  HANDLE handle = CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_with_last_error(-1);
  if (refuse_reparse && is_reparse_point(handle)) {
    CloseHandle(handle);
    errno = ELOOP;
    return -1;
  }
  return descriptor_for(handle, crt_flags | _O_BINARY);
}

void fill_info(const BY_HANDLE_FILE_INFORMATION& from, DWORD type, FileInfo* info) {
  if (type != FILE_TYPE_DISK) {
    info->kind = FileKind::OTHER;
  } else if ((from.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A symbolic link and a junction alike: nothing is written through either.
    info->kind = FileKind::SYMLINK;
  } else if ((from.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info->kind = FileKind::DIRECTORY;
  } else {
    info->kind = FileKind::REGULAR;
  }
  info->links = from.nNumberOfLinks;
  info->device = from.dwVolumeSerialNumber;
  info->inode = (uint64_t{from.nFileIndexHigh} << 32) | from.nFileIndexLow;
  info->size = info->kind == FileKind::REGULAR
                   ? (uint64_t{from.nFileSizeHigh} << 32) | from.nFileSizeLow
                   : 0;
}

bool info_of_handle(HANDLE handle, FileInfo* info) {
  const DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION from = {};
  if (type == FILE_TYPE_DISK && !GetFileInformationByHandle(handle, &from))
    return fail_with_last_error(false);
  fill_info(from, type, info);
  return true;
}

// One positioned read or write through the handle: the offset travels with the
// call, so threads that share the descriptor never move each other's position.
bool transfer_at(int fd, uint64_t offset, void* buffer, size_t n, bool write, size_t* done) {
  HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = static_cast<DWORD>(n < (size_t{1} << 30) ? n : size_t{1} << 30);
  DWORD got = 0;
  const BOOL ok = write ? WriteFile(handle, buffer, want, &got, &at)
                        : ReadFile(handle, buffer, want, &got, &at);
  if (!ok) {
    const DWORD error = GetLastError();
    // A read at or past the end of a file reports its end this way.
    if (!write && (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)) {
      *done = 0;
      return true;
    }
    errno = errno_for(error);
    return false;
  }
  *done = got;
  return true;
}

}  // namespace

bool ensure_standard_descriptors() {
  bool all_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;
    // The lowest free descriptor is fd itself, as on POSIX.
    const int opened = _wopen(L"NUL", _O_RDWR | _O_BINARY);
    if (opened != fd) {
      if (opened >= 0) _close(opened);
      all_open = false;
    }
  }
  // No stream translates line ends either: the programs write bytes.
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  return all_open;
}

// There is no file size signal on Windows: a write past a quota fails as any
// other write does.
bool ignore_file_size_signal() { return true; }

int open_for_reading(const char* path) {
  std::wstring wide;
  if (!user_path(path, &wide)) return -1;
  return _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int create_for_writing(const char* path) {
  std::wstring wide;
  if (!user_path(path, &wide)) return -1;
  return _wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

bool file_size(int fd, uint64_t* size) {
  HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    errno = ESPIPE;
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return fail_with_last_error(false);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
    return false;
  }
  *size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return true;
}

bool read_at(int fd, uint64_t offset, void* buffer, size_t n, size_t* got) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    size_t piece = 0;
    if (!transfer_at(fd, offset + done, out + done, n - done, false, &piece)) {
      *got = done;
      return false;
    }
    if (piece == 0) break;
    done += piece;
  }
  *got = done;
  return true;
}

bool read_at_most(int fd, uint64_t offset, void* buffer, size_t n, size_t* got) {
  *got = 0;
  return transfer_at(fd, offset, buffer, n, false, got);
}

// Windows grants large pages only to a process with a privilege that these
// programs do not ask for, and commits pages as they are touched.
void advise_huge_pages(void*, size_t) {}

void populate_pages(void*, size_t) {}

bool write_all(int fd, const void* buffer, size_t n) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (n > 0) {
    const unsigned piece = static_cast<unsigned>(n < (size_t{1} << 30) ? n : size_t{1} << 30);
    const int w = _write(fd, in, piece);
    if (w < 0) return false;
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
  {
    std::lock_guard<std::mutex> lock(directories_mutex);
    directories().erase(fd);
  }
  return _close(fd) == 0;
}

bool make_directory(const char* path) {
  std::wstring wide;
  if (!user_path(path, &wide)) return false;
  return _wmkdir(wide.c_str()) == 0;
}

int open_directory(const char* path) {
  std::wstring wide;
  if (!user_path(path, &wide)) return -1;
  return open_directory_path(wide, true);
}

int open_directory_at(int dir, const char* name) {
  std::wstring path;
  if (!path_at(dir, name, &path)) return -1;
  const int fd = open_directory_path(path, false);
  // What stands there is no directory: as openat with O_DIRECTORY says it.
  if (fd < 0 && errno == EACCES) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      errno = ENOTDIR;
  }
  return fd;
}

bool make_directory_at(int dir, const char* name) {
  std::wstring path;
  if (!path_at(dir, name, &path)) return false;
  if (!CreateDirectoryW(path.c_str(), nullptr)) return fail_with_last_error(false);
  return true;
}

int create_file_at(int dir, const char* name) {
  std::wstring path;
  if (!path_at(dir, name, &path)) return -1;
  return open_file_path(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, _O_RDWR, false);
}

int open_existing_for_writing_at(int dir, const char* name) {
  std::wstring path;
  if (!path_at(dir, name, &path)) return -1;
  return open_file_path(path, GENERIC_WRITE, OPEN_EXISTING, _O_WRONLY, true);
}

bool remove_file_at(int dir, const char* name) {
  std::wstring path;
  if (!path_at(dir, name, &path)) return false;
  if (DeleteFileW(path.c_str())) return true;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES) {
    // A link to a directory is removed as a directory; the link goes, not what
    // it points to.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (RemoveDirectoryW(path.c_str())) return true;
      return fail_with_last_error(false);
    }
    // A read-only file goes as it would on POSIX, where only the directory's
    // permissions count.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      if (DeleteFileW(path.c_str())) return true;
      return fail_with_last_error(false);
    }
  }
  errno = errno_for(error);
  return false;
}

// Windows has no open of a whole path that refuses every reparse point on the
// way, so the walk opens each directory by its handle and holds it.
int create_file_beneath(int, const char*) {
  errno = ENOSYS;
  return -1;
}

int open_file_for_reading_beneath(int, const char*) {
  errno = ENOSYS;
  return -1;
}

int open_directory_beneath(int, const char*) {
  errno = ENOSYS;
  return -1;
}

bool one_call_open_available() { return false; }

NameRules system_name_rules() { return NameRules::WINDOWS; }

bool truncate_file(int fd, uint64_t size) {
  const errno_t error = _chsize_s(fd, static_cast<__int64>(size));
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

// No copy inside the system between two handles: the caller reads and writes.
// Windows has no copy between two descriptors' offsets in the kernel: through a
// buffer, as the POSIX side falls back to.
bool copy_all_at(int in, uint64_t in_offset, int out, uint64_t out_offset, uint64_t n,
                 bool* in_failed) {
  *in_failed = false;
  constexpr size_t BUFFER_SIZE = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> buffer;
  while (n > 0) {
    if (!buffer) buffer.reset(new uint8_t[BUFFER_SIZE]);
    const size_t piece = static_cast<size_t>(n < BUFFER_SIZE ? n : BUFFER_SIZE);
    size_t got = 0;
    if (!read_at(in, in_offset, buffer.get(), piece, &got)) {
      *in_failed = true;
      return false;
    }
    if (got < piece) {
      *in_failed = true;
      errno = 0;
      return false;
    }
    if (!write_all_at(out, out_offset, buffer.get(), piece)) return false;
    in_offset += piece;
    out_offset += piece;
    n -= piece;
  }
  return true;
}

bool copy_range(int, uint64_t, int, size_t, size_t* copied) {
  *copied = 0;
  errno = ENOSYS;
  return false;
}

int duplicate_descriptor(int fd) {
  const int copy = _dup(fd);
  if (copy < 0) return -1;
  // A directory's copy stands for the same directory.
  std::lock_guard<std::mutex> lock(directories_mutex);
  auto found = directories().find(fd);
  if (found != directories().end()) directories()[copy] = found->second;
  return copy;
}

// Windows has no descriptor table to split: the threads share the process's.
bool own_descriptor_table() {
  errno = ENOSYS;
  return false;
}

unsigned available_cores() {
  static const unsigned available = [] {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    unsigned cores = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
      for (; process != 0; process &= process - 1) ++cores;
    }
    if (cores == 0) {
      SYSTEM_INFO info;
      GetSystemInfo(&info);
      cores = info.dwNumberOfProcessors;
    }
    return cores == 0 ? 1u : cores;
  }();
  return available;
}

unsigned threads_address_space_allows(uint64_t per_thread) {
  // A 32-bit process has 2 to 4 GiB of address space in all, which bounds the
  // threads as a limit on address space does on Linux.
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (per_thread == 0 || !GlobalMemoryStatusEx(&status)) return UINT32_MAX;
  const uint64_t threads = status.ullTotalVirtual / per_thread;
  if (threads == 0) return 1;
  return threads > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(threads);
}

bool file_info_at(int dir, const char* name, FileInfo* info) {
  std::wstring path;
  if (!path_at(dir, name, &path)) return false;
  HANDLE handle = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail_with_last_error(false);
  const bool ok = info_of_handle(handle, info);
  CloseHandle(handle);
  return ok;
}

bool file_info(int fd, FileInfo* info) {
  HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return info_of_handle(handle, info);
}

int open_directory_for_listing_at(int dir, const char* name) {
  return open_directory_at(dir, name);
}

bool list_directory(int fd, std::vector<std::string>* names) {
  std::wstring pattern;
  if (!directory_path(fd, &pattern)) return false;
  if (pattern.empty() || pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return fail_with_last_error(false);
  int reason = 0;
  do {
    const wchar_t* name = found.cFileName;
    if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
    std::string text;
    if (!narrow_tree_name(name, std::wcslen(name), code_page_of(tree_name_charset()), &text)) {
      reason = EILSEQ;
      continue;
    }
    names->push_back(text);
  } while (FindNextFileW(search, &found));
  const DWORD error = GetLastError();
  FindClose(search);
  if (reason == 0 && error != ERROR_NO_MORE_FILES) reason = errno_for(error);
  errno = reason;
  return reason == 0;
}

int open_file_for_reading_at(int dir, const char* name) {
  std::wstring path;
  if (!path_at(dir, name, &path)) return -1;
  return open_file_path(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, true);
}

int create_temporary(const std::string& prefix, std::string* path) {
  static volatile LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%06lx",
                  (GetTickCount() ^ (GetCurrentProcessId() << 8) ^
                   static_cast<unsigned long>(InterlockedIncrement(&counter)) * 2654435761u) &
                      0xFFFFFF);
    const std::string name = prefix + suffix;
    std::wstring wide;
    if (!user_path(name.c_str(), &wide)) return -1;
    const int fd = _wopen(wide.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      *path = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool write_all_at(int fd, uint64_t offset, const void* buffer, size_t n) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (n > 0) {
    size_t done = 0;
    if (!transfer_at(fd, offset, const_cast<unsigned char*>(in), n, true, &done)) return false;
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    in += done;
    n -= done;
    offset += done;
  }
  return true;
}

bool sync_file(int fd) { return _commit(fd) == 0; }

bool rename_over(const char* from, const char* to) {
  std::wstring wide_from;
  std::wstring wide_to;
  if (!user_path(from, &wide_from) || !user_path(to, &wide_to)) return false;
  if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail_with_last_error(false);
  }
  return true;
}

bool remove_file(const char* path) {
  std::wstring wide;
  if (!user_path(path, &wide)) return false;
  return _wunlink(wide.c_str()) == 0;
}

const char* error_text(int error) {
  // The run-time knows texts for the classic values only; the ones it added
  // later for POSIX get the texts Linux gives them.
  switch (error) {
    case ELOOP:
      return "Too many levels of symbolic links";
    case EOPNOTSUPP:
    case ENOTSUP:
      return "Operation not supported";
    case EOVERFLOW:
      return "Value too large for defined data type";
    default:
      return std::strerror(error);
  }
}

PageBuffer::PageBuffer(size_t n) : size(n) {
  void* address = VirtualAlloc(nullptr, n == 0 ? 1 : n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (address == nullptr) throw std::bad_alloc();
  bytes = static_cast<uint8_t*>(address);
}

PageBuffer::~PageBuffer() { VirtualFree(bytes, 0, MEM_RELEASE); }

FileHandle::~FileHandle() {
  if (fd >= 0) close_file(fd);
}

int FileHandle::release() {
  int descriptor = fd;
  fd = -1;
  return descriptor;
}

void FileHandle::reset(int descriptor) {
  if (fd >= 0) close_file(fd);
  fd = descriptor;
}

}  // namespace platform
