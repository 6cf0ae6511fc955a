// What the Windows side of the platform's contracts shares: the errno value for
// a Win32 error, the conversions between a name's bytes and UTF-16, for the
// paths a user types and for the names inside a tree, and the run-time's
// descriptors over Win32 handles. Windows' own; included by
// the platform's Windows files alone.
#ifndef TARNVOLE_PLATFORM_WINDOWS_SHARED_H_
#define TARNVOLE_PLATFORM_WINDOWS_SHARED_H_

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/file.h"

namespace platform {
namespace windows {

// The errno value closest to a Win32 error, for the callers' messages and their
// checks (ENOENT, EEXIST, ENOTDIR, ...).
int errno_for(DWORD error);

// Sets errno from GetLastError() and gives the failure's result.
template <typename T>
T fail_with_last_error(T result) {
  errno = errno_for(GetLastError());
  return result;
}

// The code page of a tree's names.
UINT code_page_of(NameCharset charset);

// The UTF-16 form of bytes in a code page; false with EILSEQ when they are not
// text in it.
bool widen(const char* text, UINT code_page, std::wstring* wide);
// The name of a tree's entry in UTF-16, a byte that begins no character kept as
// U+F700 plus the byte.
void widen_tree_name(const char* text, UINT code_page, std::wstring* wide);
// The bytes of UTF-16 text in a code page; false with EILSEQ when a character
// has none.
bool narrow(const wchar_t* wide, size_t length, UINT code_page, std::string* text);
// The bytes of a tree's name, as widen_tree_name made it.
bool narrow_tree_name(const wchar_t* wide, size_t length, UINT code_page, std::string* text);
// A path the user gave, in the code page the run-time read the command line in.
bool user_path(const char* path, std::wstring* wide);

// A run-time descriptor that owns the handle, or -1 with the handle closed.
int descriptor_for(HANDLE handle, int flags);
HANDLE handle_of(int fd);

}  // namespace windows
}  // namespace platform

#endif  // TARNVOLE_PLATFORM_WINDOWS_SHARED_H_
