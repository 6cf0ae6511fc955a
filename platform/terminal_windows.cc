// A console is told apart from a file or a pipe by asking for its mode. What
// goes to a console is UTF-8 text turned into UTF-16 and written with the
// console's own call, so that it shows the same characters whatever the
// console's code page (932, 437 or any other); what goes anywhere else is the
// bytes as they are.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/terminal.h"

namespace platform {

namespace {

HANDLE handle_of(StandardStream stream) {
  const int fd = stream == StandardStream::STANDARD_OUTPUT ? 1 : 2;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

// A console takes at most this many characters a call on every Windows.
constexpr size_t CONSOLE_PIECE = 8192;

bool write_to_console(HANDLE console, const char* text, size_t n) {
  // A byte that is not UTF-8 becomes U+FFFD, which is what it shows as anyway.
  std::wstring wide;
  if (n > 0) {
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0);
    if (needed <= 0) {
      errno = EILSEQ;
      return false;
    }
    wide.resize(static_cast<size_t>(needed));
    MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(n), &wide[0], needed);
  }
  for (size_t done = 0; done < wide.size();) {
    const size_t piece = wide.size() - done < CONSOLE_PIECE ? wide.size() - done : CONSOLE_PIECE;
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(piece), &written, nullptr) ||
        written == 0) {
      errno = EIO;
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

bool is_terminal(StandardStream stream) { return is_console(handle_of(stream)); }

size_t terminal_columns(StandardStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(handle_of(stream), &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<size_t>(columns) : 0;
}

bool write_to_stream(StandardStream stream, const char* text, size_t n) {
  HANDLE handle = handle_of(stream);
  if (is_console(handle)) return write_to_console(handle, text, n);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    errno = EBADF;
    return false;
  }
  while (n > 0) {
    const DWORD piece = static_cast<DWORD>(n < (size_t{1} << 30) ? n : size_t{1} << 30);
    DWORD written = 0;
    if (!WriteFile(handle, text, piece, &written, nullptr)) {
      errno = GetLastError() == ERROR_NO_DATA || GetLastError() == ERROR_BROKEN_PIPE ? EPIPE : EIO;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    text += written;
    n -= written;
  }
  return true;
}

bool erase_below(StandardStream stream) {
  // A console without its virtual terminal mode would print an escape sequence,
  // so that its cells are blanked through its own calls instead.
  HANDLE handle = handle_of(stream);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(handle, &info)) {
    errno = EIO;
    return false;
  }
  const DWORD width = static_cast<DWORD>(info.dwSize.X);
  const DWORD rows_below = static_cast<DWORD>(info.dwSize.Y - 1 - info.dwCursorPosition.Y);
  const DWORD cells = width - static_cast<DWORD>(info.dwCursorPosition.X) + width * rows_below;
  DWORD written = 0;
  if (!FillConsoleOutputCharacterW(handle, L' ', cells, info.dwCursorPosition, &written) ||
      !FillConsoleOutputAttribute(handle, info.wAttributes, cells, info.dwCursorPosition,
                                  &written)) {
    errno = EIO;
    return false;
  }
  return true;
}

}  // namespace platform
