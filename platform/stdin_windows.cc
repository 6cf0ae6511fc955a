// The archive read from standard input on Windows, and the unnamed files it is
// copied into when it cannot be read at offsets (a pipe, the console): a file
// of a fresh name deleted when its last handle closes.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/windows_shared.h"

namespace platform {

using windows::descriptor_for;
using windows::fail_with_last_error;
using windows::handle_of;
using windows::user_path;

namespace {

// A new file of a fresh name in directory (a user's path), deleted when its last
// handle is closed. The name is made from the process, the time and a counter.
int create_deleted_on_close(const char* directory) {
  std::wstring wide;
  if (!user_path(directory, &wide)) return -1;
  if (!wide.empty() && wide.back() != L'\\' && wide.back() != L'/') wide.push_back(L'\\');
  static volatile LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[64];
    std::swprintf(name, 64, L"ypf-archive-%08lx%08lx%04lx", GetCurrentProcessId(), GetTickCount(),
                  static_cast<unsigned long>(InterlockedIncrement(&counter)) & 0xFFFF);
    const std::wstring path = wide + name;
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return descriptor_for(handle, _O_RDWR | _O_BINARY);
    if (GetLastError() != ERROR_FILE_EXISTS) return fail_with_last_error(-1);
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int create_named_then_unlinked_file(const char* directory) {
  return create_deleted_on_close(directory);
}

int create_unnamed_file(const char* directory) { return create_deleted_on_close(directory); }

namespace {

int copy_to_unnamed_file(int in, ArchiveOpenStep* failed) {
  std::string directory;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != '\0') {
    directory = tmpdir;
  } else {
    char buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof buffer, buffer);
    directory = length > 0 && length < sizeof buffer ? std::string(buffer, length) : ".";
  }
  FileHandle copy(create_unnamed_file(directory.c_str()));
  if (copy.fd < 0) {
    *failed = ArchiveOpenStep::MAKE_COPY;
    return -1;
  }
  constexpr unsigned BUFFER_SIZE = 1u << 20;
  std::unique_ptr<char[]> buffer(new char[BUFFER_SIZE]);
  uint64_t total = 0;
  for (;;) {
    const int got = _read(in, buffer.get(), BUFFER_SIZE);
    if (got < 0) {
      *failed = ArchiveOpenStep::READ_INPUT;
      return -1;
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > ARCHIVE_COPY_LIMIT) {
      errno = EFBIG;
      *failed = ArchiveOpenStep::READ_INPUT;
      return -1;
    }
    if (!write_all(copy.fd, buffer.get(), static_cast<size_t>(got))) {
      *failed = ArchiveOpenStep::WRITE_COPY;
      return -1;
    }
  }
  return copy.release();
}

}  // namespace

int open_archive_or_stdin(const char* path, ArchiveOpenStep* failed) {
  ArchiveOpenStep ignored = ArchiveOpenStep::NONE;
  if (failed == nullptr) failed = &ignored;
  *failed = ArchiveOpenStep::NONE;
  const bool is_stdin = std::strcmp(path, "-") == 0;
  if (is_stdin) _setmode(0, _O_BINARY);
  FileHandle input(is_stdin ? duplicate_descriptor(0) : open_for_reading(path));
  if (input.fd < 0) {
    *failed = ArchiveOpenStep::OPEN;
    return -1;
  }
  const bool at_offsets = GetFileType(handle_of(input.fd)) == FILE_TYPE_DISK;
  if (at_offsets && !(is_stdin && _lseeki64(input.fd, 0, SEEK_CUR) > 0)) return input.release();
  return copy_to_unnamed_file(input.fd, failed);
}

// The copy of a pipe is made whole here, at the first call, so that nothing is
// left for copy_arrived: the promise of reading no further than asked is kept on
// POSIX systems, and Windows readers pay for the whole input as before.
int open_archive_arriving(const char* path, ArrivingCopy* arriving, ArchiveOpenStep* failed) {
  arriving->input.reset();
  arriving->copied = 0;
  return open_archive_or_stdin(path, failed);
}

bool copy_arrived(ArrivingCopy* arriving, uint64_t, ArchiveOpenStep*) {
  return arriving->input.fd < 0;
}

}  // namespace platform
