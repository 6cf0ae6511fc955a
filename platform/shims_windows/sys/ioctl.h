// The one ioctl the progress line makes, its terminal's width, over the Windows
// console's calls, for the Windows build until the terminal's calls move behind
// platform/.
#ifndef TARNVOLE_PLATFORM_SHIMS_WINDOWS_SYS_IOCTL_H_
#define TARNVOLE_PLATFORM_SHIMS_WINDOWS_SYS_IOCTL_H_

#include <io.h>
#include <windows.h>

#include <cerrno>

struct winsize {
  unsigned short ws_row;
  unsigned short ws_col;
  unsigned short ws_xpixel;
  unsigned short ws_ypixel;
};

constexpr unsigned long TIOCGWINSZ = 0x5413;

inline int ioctl(int fd, unsigned long request, winsize* size) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (request != TIOCGWINSZ ||
      !GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info)) {
    errno = ENOTTY;
    return -1;
  }
  size->ws_col = static_cast<unsigned short>(info.srWindow.Right - info.srWindow.Left + 1);
  size->ws_row = static_cast<unsigned short>(info.srWindow.Bottom - info.srWindow.Top + 1);
  size->ws_xpixel = 0;
  size->ws_ypixel = 0;
  return 0;
}

#endif  // TARNVOLE_PLATFORM_SHIMS_WINDOWS_SYS_IOCTL_H_
