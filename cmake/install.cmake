# Installation: the library (shared with its soname links, and static when
# built), the header, the CMake package, the pkg-config file, the docs and
# the examples' sources. The tools and their man pages add their own install
# rules. The Debian package is made from the same rules (cmake/package.cmake).
include(CMakePackageConfigHelpers)

set(splink_install_targets splink)
if(SPLINK_BUILD_STATIC)
  list(APPEND splink_install_targets splink_static)
endif()
# libsplink.so.1.0.0 with the soname link libsplink.so.1 and the link
# libsplink.so that -lsplink finds at build time.
install(TARGETS ${splink_install_targets} EXPORT splinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/splink.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The header-only C++20 layer over splink.h.
install(FILES ${PROJECT_SOURCE_DIR}/include/splink.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# find_package(splink 1.0): targets splink::splink and splink::splink_static.
set(splink_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/splink)
install(EXPORT splinkTargets NAMESPACE splink:: DESTINATION ${splink_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/splinkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/splinkConfig.cmake INSTALL_DESTINATION ${splink_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/splinkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/splinkConfig.cmake
  ${PROJECT_BINARY_DIR}/splinkConfigVersion.cmake DESTINATION ${splink_cmake_dir})

# pkg-config: the prefix is filled in at install time, so that the file names
# the prefix actually installed to (cmake --install --prefix, or CPack's).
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
    \"${PROJECT_BINARY_DIR}/pkgconfig/splink.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/splink.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
  ${PROJECT_SOURCE_DIR}/docs/performance.md ${PROJECT_SOURCE_DIR}/docs/reliability.md
  ${PROJECT_SOURCE_DIR}/docs/operations.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The examples as sources, buildable on their own against the install.
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/README.md
  ${PROJECT_SOURCE_DIR}/examples/send_command.c ${PROJECT_SOURCE_DIR}/examples/events_and_heartbeat.cpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
