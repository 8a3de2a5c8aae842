# Installation: the library (shared with its soname links, and static when
# built), the header, the CMake package, the pkg-config file, the docs and
# the examples' sources. The tools and their man pages add their own install
# rules. Every rule names one COMPONENT, and each component becomes one Debian
# package (debian/rules installs them one by one; cmake/package.cmake checks
# that no rule lacks a known component):
#   runtime     -> libsplink1      the shared library (libsplink.so.1*) only
#   development -> libsplink-dev   headers, static library, libsplink.so,
#                                  pkg-config and CMake files, docs, examples
#   tools       -> splink-tools    splinkctl and what belongs to it: its man
#                                  page, units, alert rules, the operator's
#                                  guide and the JSON Schemas of its output
#   sim         -> splink-sim      sprelay-sim and its man page
#   python      -> python3-libsplink  the Python module
include(CMakePackageConfigHelpers)

set(splink_install_targets splink)
if(SPLINK_BUILD_STATIC)
  list(APPEND splink_install_targets splink_static)
endif()
# libsplink.so.1.0.0 with the soname link libsplink.so.1 and the link
# libsplink.so that -lsplink finds at build time.
install(TARGETS ${splink_install_targets} EXPORT splinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/splink.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The header-only C++20 layer over splink.h.
install(FILES ${PROJECT_SOURCE_DIR}/include/splink.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# find_package(splink 1.0): targets splink::splink and splink::splink_static.
set(splink_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/splink)
install(EXPORT splinkTargets NAMESPACE splink:: DESTINATION ${splink_cmake_dir}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/splinkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/splinkConfig.cmake INSTALL_DESTINATION ${splink_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/splinkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/splinkConfig.cmake
  ${PROJECT_BINARY_DIR}/splinkConfigVersion.cmake DESTINATION ${splink_cmake_dir}
  COMPONENT development)

# pkg-config: the prefix is filled in at install time, so that the file names
# the prefix actually installed to (cmake --install --prefix, or /usr for the
# Debian packages).
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(SPLINK_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(SPLINK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(SPLINK_PC_PREFIX "@SPLINK_INSTALLED_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/splink.pc.in
  ${PROJECT_BINARY_DIR}/pkgconfig/splink.pc.in @ONLY)
install(CODE "
  set(SPLINK_INSTALLED_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/splink.pc.in\"
    \"${PROJECT_BINARY_DIR}/pkgconfig/splink.pc\" @ONLY)" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/splink.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
  ${PROJECT_SOURCE_DIR}/docs/performance.md ${PROJECT_SOURCE_DIR}/docs/reliability.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
# Every example as sources (the C, C++ and Python programs and the demo's
# session with the simulator's canned replies), buildable on their own
# against the install; not the harness that runs them in the tree's tests.
# Their README for the install refers only to what is installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  COMPONENT development
  PATTERN run_example.sh EXCLUDE PATTERN tests EXCLUDE PATTERN README*.md EXCLUDE
  PATTERN __pycache__ EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/examples/README.installed.md RENAME README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

# Checked once the whole tree has been read, so that rules added after this
# file (the tools, the Python module) are seen too.
cmake_language(DEFER
  CALL include ${PROJECT_SOURCE_DIR}/cmake/package.cmake)
