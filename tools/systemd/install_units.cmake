# Installs the units and the defaults file, rendered at install time so that
# every path in them names the prefix actually installed to (cmake --install
# --prefix X, or /usr for the Debian packages), not the one configured.
# Run by install(CODE) with CMAKE_INSTALL_PREFIX set, and these:
#   SPLINK_UNITS_SOURCE_DIR   the templates, the timers and splink.default
#   SPLINK_UNITS_STAGING_DIR  under it, the rendered units are written first
#   SPLINK_UNITS              the units, each rendered from its .in file
#   SPLINK_UNIT_DIR           where the units go, relative to the prefix or absolute
#   SPLINK_BINDIR, SPLINK_SYSCONFDIR  GNUInstallDirs' values, as configured
#   SPLINK_TOOLS_DOCDIR       where the operator's guide goes (Documentation=)
#   TIMEOUTS_PROGRAM, SPLINK_SYSCALL_ARCHITECTURES  as render_unit.cmake takes them

# An absolute directory as is, a relative one under the prefix.
function(splink_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# /etc/default/splink for the prefix /usr (a package), as Debian has it;
# under the prefix otherwise, so that a prefix install writes nothing
# outside the prefix.
function(splink_defaults_dir out)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(${out} /etc/default PARENT_SCOPE)
  else()
    splink_under_prefix(sysconf "${SPLINK_SYSCONFDIR}")
    set(${out} "${sysconf}/default" PARENT_SCOPE)
  endif()
endfunction()

function(splink_render_installed_unit unit splinkctl defaults_file)
  set(TEMPLATE "${SPLINK_UNITS_SOURCE_DIR}/${unit}.in")
  set(OUTPUT "${SPLINK_UNITS_STAGING_DIR}/${unit}")
  set(SPLINKCTL "${splinkctl}")
  set(SPLINK_DEFAULTS_FILE "${defaults_file}")
  set(SPLINK_DEFAULTS_SOURCE "${SPLINK_UNITS_SOURCE_DIR}/splink.default")
  set(SPLINK_OPERATIONS_GUIDE "${guide}")
  include("${SPLINK_UNITS_SOURCE_DIR}/render_unit.cmake")
endfunction()

splink_under_prefix(bindir "${SPLINK_BINDIR}")
splink_under_prefix(unit_dir "${SPLINK_UNIT_DIR}")
splink_defaults_dir(defaults_dir)
splink_under_prefix(guide_dir "${SPLINK_TOOLS_DOCDIR}")
set(guide "${guide_dir}/operations.md")

# One staging directory per destination: installs of one build tree into
# different prefixes may run at the same time (the tests do).
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(SPLINK_UNITS_STAGING_DIR "${SPLINK_UNITS_STAGING_DIR}/${destination}")
file(REMOVE_RECURSE "${SPLINK_UNITS_STAGING_DIR}")
set(unit_files)
foreach(unit ${SPLINK_UNITS})
  splink_render_installed_unit(${unit} "${bindir}/splinkctl" "${defaults_dir}/splink")
  list(APPEND unit_files "${SPLINK_UNITS_STAGING_DIR}/${unit}")
endforeach()

# file(INSTALL) adds DESTDIR and records the files in the install manifest.
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES ${unit_files})
file(INSTALL DESTINATION "${defaults_dir}" TYPE FILE RENAME splink
  FILES "${SPLINK_UNITS_SOURCE_DIR}/splink.default")
file(REMOVE_RECURSE "${SPLINK_UNITS_STAGING_DIR}")
