# Cross-builds the Windows programs for x86-64 with Debian's mingw-w64 (the -posix
# compiler, whose C++ run-time has std::thread), and runs what the build and the
# tests start under Wine:
#   cmake -S . -B build-windows-x86_64 -G Ninja --toolchain cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
# The header-only packages (CLI11, nlohmann-json) are found where Debian puts
# them; snappy and GoogleTest are built from source instead of found.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Wine runs the programs that the build and ctest start; the wrapper keeps its Wine
# prefix in the build directory and Wine's own messages quiet.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh
                                   ${CMAKE_BINARY_DIR}/wine-prefix)
