# What both Windows targets' toolchains share, once each has named its triple in
# TARNVOLE_MINGW_TRIPLE: Debian's mingw-w64 -posix compilers (whose C++ run-time
# has std::thread), the search rules, and Wine for what the build and the tests
# start.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TARNVOLE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNVOLE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNVOLE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TARNVOLE_MINGW_TRIPLE})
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
