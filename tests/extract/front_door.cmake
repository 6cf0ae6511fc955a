# Fails when a program's source (ypf's, tarnvole's main or the Python module's)
# includes a header of the extractor's library that is not in its front door
# (FRONT_DOOR, as extract/CMakeLists.txt lists it), or any header of team/ but
# beside.h, the threads beside a team (the progress line's ticker, a call run
# beside the caller).
#   cmake -DSOURCE_DIR=DIR -DFRONT_DOOR="a.h;b.h" -P front_door.cmake
file(GLOB programs RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/ypf/*.cc ${SOURCE_DIR}/ypf/*.h
     ${SOURCE_DIR}/python/*.cc)
list(APPEND programs extract/main.cc)
set(breaches "")
foreach(source IN LISTS programs)
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^#include \"(extract|team)/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    if(header MATCHES "^extract/(.*)$")
      list(FIND FRONT_DOOR "${CMAKE_MATCH_1}" at)
      if(at LESS 0)
        list(APPEND breaches "${source}: ${header}")
      endif()
    elseif(NOT header STREQUAL "team/beside.h")
      list(APPEND breaches "${source}: ${header}")
    endif()
  endforeach()
endforeach()
if(breaches)
  list(JOIN breaches "\n  " text)
  message(FATAL_ERROR "past the library's front door:\n  ${text}")
endif()
list(LENGTH programs count)
message(STATUS "${count} program files, each through the front door")
