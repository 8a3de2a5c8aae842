# The library's logic, in one list for every build that compiles it: the
# shipped library (with the POSIX platform), the unit tests' core (with the
# fake platform) and the fuzzer (tests/fuzz). Set SPLINK_SOURCE_ROOT to the
# top of the tree before including this file.
set(SPLINK_CORE_SOURCES)
foreach(source region/access.cpp region/diagnostics.cpp handles/handle_table.cpp
        handles/open_close.cpp exchange/message.cpp exchange/system_data_io.cpp
        events/events.cpp heartbeat/heartbeat.cpp)
  list(APPEND SPLINK_CORE_SOURCES ${SPLINK_SOURCE_ROOT}/src/${source})
endforeach()
# The only code that calls the operating system; the fake platform replaces it.
set(SPLINK_POSIX_PLATFORM_SOURCE ${SPLINK_SOURCE_ROOT}/src/platform/posix_platform.cpp)

# A source file in src/ that no list names would be left out of every build.
file(GLOB_RECURSE splink_unlisted ${SPLINK_SOURCE_ROOT}/src/*.cpp)
list(REMOVE_ITEM splink_unlisted ${SPLINK_CORE_SOURCES} ${SPLINK_POSIX_PLATFORM_SOURCE})
if(splink_unlisted)
  message(FATAL_ERROR "add these to cmake/sources.cmake: ${splink_unlisted}")
endif()
