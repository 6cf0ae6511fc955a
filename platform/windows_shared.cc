#include "platform/windows_shared.h"

#include <io.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace platform {
namespace windows {

// The errno value closest to a Win32 error, for the callers' messages and their
// checks (ENOENT, EEXIST, ENOTDIR, ...).
int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    default:
      return EIO;
  }
}

UINT code_page_of(NameCharset charset) { return charset == NameCharset::UTF8 ? CP_UTF8 : 932; }

// The UTF-16 form of bytes in a code page; false with EILSEQ when they are not
// text in it.
bool widen(const char* text, UINT code_page, std::wstring* wide) {
  wide->clear();
  const int length = static_cast<int>(std::strlen(text));
  if (length == 0) return true;
  const int needed = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
  if (needed <= 0) {
    errno = EILSEQ;
    return false;
  }
  wide->resize(static_cast<size_t>(needed));
  MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text, length, &(*wide)[0], needed);
  return true;
}

// A byte of a tree's name that begins no character of its charset stands in the
// file's name as one of these 128 private-use characters, U+F780 to U+F7FF for
// the bytes 0x80 to 0xFF (every byte below 0x80 is a character of both charsets),
// so that the file gets a name that keeps every byte and reads back as it was;
// neither charset maps any character there.
constexpr wchar_t ESCAPED_BYTES = 0xF700;

bool is_escaped_byte(wchar_t c) { return c >= ESCAPED_BYTES + 0x80 && c <= ESCAPED_BYTES + 0xFF; }

// The name of a tree's entry in UTF-16: each character of the charset as itself,
// each byte that begins none as its escape. A character takes at most 4 bytes.
void widen_tree_name(const char* text, UINT code_page, std::wstring* wide) {
  if (widen(text, code_page, wide)) return;
  wide->clear();
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < n;) {
    wchar_t piece[2];
    int got = 0;
    int length = 1;
    for (; length <= 4 && i + static_cast<size_t>(length) <= n; ++length) {
      got = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text + i, length, piece, 2);
      if (got > 0) break;
    }
    if (got > 0) {
      wide->append(piece, static_cast<size_t>(got));
      i += static_cast<size_t>(length);
    } else {
      wide->push_back(static_cast<wchar_t>(ESCAPED_BYTES + static_cast<uint8_t>(text[i])));
      ++i;
    }
  }
}

// The bytes of UTF-16 text in a code page; false with EILSEQ when a character
// has no form in it.
bool narrow(const wchar_t* wide, size_t length, UINT code_page, std::string* text) {
  text->clear();
  if (length == 0) return true;
  BOOL lost = FALSE;
  BOOL* lost_flag = code_page == CP_UTF8 ? nullptr : &lost;
  const DWORD flags = code_page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  const int needed = WideCharToMultiByte(code_page, flags, wide, static_cast<int>(length), nullptr,
                                         0, nullptr, lost_flag);
  if (needed <= 0 || lost) {
    errno = EILSEQ;
    return false;
  }
  text->resize(static_cast<size_t>(needed));
  WideCharToMultiByte(code_page, flags, wide, static_cast<int>(length), &(*text)[0], needed,
                      nullptr, nullptr);
  return true;
}

// The bytes of a tree's name, as widen_tree_name made it: the escapes give back
// their bytes, and the runs between them are narrowed as text.
bool narrow_tree_name(const wchar_t* wide, size_t length, UINT code_page, std::string* text) {
  text->clear();
  std::string run;
  for (size_t start = 0; start < length;) {
    if (is_escaped_byte(wide[start])) {
      text->push_back(static_cast<char>(wide[start] - ESCAPED_BYTES));
      ++start;
      continue;
    }
    size_t end = start;
    while (end < length && !is_escaped_byte(wide[end])) ++end;
    if (!narrow(wide + start, end - start, code_page, &run)) return false;
    *text += run;
    start = end;
  }
  return true;
}

// A path the user gave, in the code page the run-time read the command line in.
bool user_path(const char* path, std::wstring* wide) { return widen(path, CP_ACP, wide); }

// A run-time descriptor that owns the handle, or -1 with the handle closed.
int descriptor_for(HANDLE handle, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace windows
}  // namespace platform
