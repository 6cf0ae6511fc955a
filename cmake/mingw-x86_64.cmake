# Cross-builds the Windows programs for x86-64 with Debian's mingw-w64, run under
# Wine (mingw-common.cmake):
#   cmake -S . -B build-windows-x86_64 -G Ninja --toolchain cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TARNVOLE_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
