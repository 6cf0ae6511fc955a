# Cross-builds the Windows programs for 32-bit x86 with Debian's mingw-w64, run under
# Wine (mingw-common.cmake):
#   cmake -S . -B build-windows-i686 -G Ninja --toolchain cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TARNVOLE_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
