/*
 * Reaches the terminal through the stream's descriptor with isatty, ioctl and write, keeping no
 * state between calls.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/terminal.h"

namespace platform {

namespace {

int descriptor_of(StandardStream stream) {
  switch (stream) {
    case StandardStream::STANDARD_INPUT:
      return STDIN_FILENO;
    case StandardStream::STANDARD_OUTPUT:
      return STDOUT_FILENO;
    case StandardStream::STANDARD_ERROR:
      break;
  }
  return STDERR_FILENO;
}

}  // namespace

bool is_terminal(StandardStream stream) { return isatty(descriptor_of(stream)) != 0; }

size_t terminal_columns(StandardStream stream) {
  struct winsize size;
  if (ioctl(descriptor_of(stream), TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

bool write_to_stream(StandardStream stream, const char* text, size_t n) {
  const int fd = descriptor_of(stream);
  while (n > 0) {
    const ssize_t done = write(fd, text, n);
    // A signal came before any byte was written, so the same bytes are tried again.
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    // A zero return sets no errno, and trying again might loop forever.
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    // After 4 of 10 bytes, the next write starts at the fifth with n 6.
    text += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

bool erase_below(StandardStream stream) {
  // ED 0, which every terminal since the VT100 knows.
  static const char ERASE[] = "\033[J";
  // Leaves out the closing NUL: 3 bytes go out, not 4.
  return write_to_stream(stream, ERASE, sizeof ERASE - 1);
}

}  // namespace platform
