# The Debian package (cpack -G DEB): one package "splink" with everything the
# install rules put in place: the library, the header, the CMake and
# pkg-config files, the simulator, the CLI, their man pages and the docs.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr so that the library lands in
# Debian's multiarch directory.
set(CPACK_PACKAGE_NAME splink)
set(CPACK_PACKAGE_VENDOR "splink developers")
set(CPACK_PACKAGE_CONTACT "splink developers <splink@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "client library for the service processors, with a relay-service simulator and a CLI")
set(CPACK_PACKAGE_DESCRIPTION
  "splink lets server-management programs talk to the server's service processors through the resident relay service's shared-memory segment. The package holds the shared and static library, its C header, CMake and pkg-config files, the relay-service simulator sprelay-sim and the operator CLI splinkctl.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Run-time dependencies from the binaries themselves (libc for the library;
# libc, libstdc++ and libgcc for the tools), and a shlibs file with the
# ldconfig trigger for libsplink.so.1.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
