# Renders one unit from its .in file: the timeouts from the output of the
# unit_timeouts program, the settings' defaults (SPLINK_METRICS_DIR, ...)
# from the defaults file as shipped, the paths (splinkctl, the settings file,
# the operator's guide) and the system-call architectures from the command
# line. Every @NAME@ of the template must have
# a value: a placeholder left unfilled fails the build instead of leaving an
# empty setting that systemd would read as "no limit".
# cmake -DTEMPLATE=... -DOUTPUT=... -DTIMEOUTS_PROGRAM=... -DSPLINKCTL=...
#   -DSPLINK_DEFAULTS_FILE=... -DSPLINK_DEFAULTS_SOURCE=...
#   -DSPLINK_OPERATIONS_GUIDE=... -DSPLINK_SYSCALL_ARCHITECTURES=... -P render_unit.cmake
# Also included by install_units.cmake with these variables set.
foreach(required TEMPLATE OUTPUT TIMEOUTS_PROGRAM SPLINKCTL SPLINK_DEFAULTS_FILE
    SPLINK_DEFAULTS_SOURCE SPLINK_OPERATIONS_GUIDE SPLINK_SYSCALL_ARCHITECTURES)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "render_unit: ${required} is not set")
  endif()
endforeach()

execute_process(COMMAND ${TIMEOUTS_PROGRAM} OUTPUT_VARIABLE timeouts RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "render_unit: ${TIMEOUTS_PROGRAM} failed (${status})")
endif()
string(REGEX MATCHALL "[A-Z_]+=[0-9]+" assignments "${timeouts}")
foreach(assignment ${assignments})
  string(REGEX REPLACE "=.*" "" name "${assignment}")
  string(REGEX REPLACE ".*=" "" value "${assignment}")
  set(${name} ${value})
endforeach()

# The defaults file's NAME=VALUE lines: a unit names the default where
# systemd cannot expand the variable (ReadWritePaths=), so the two agree.
file(STRINGS ${SPLINK_DEFAULTS_SOURCE} settings REGEX "^SPLINK_[A-Z_]+=.")
foreach(setting ${settings})
  string(REGEX REPLACE "=.*" "" name "${setting}")
  string(REGEX REPLACE "^[^=]*=" "" value "${setting}")
  set(${name} "${value}")
endforeach()

file(READ ${TEMPLATE} text)
string(REGEX MATCHALL "@[A-Za-z_]+@" placeholders "${text}")
foreach(placeholder ${placeholders})
  string(REPLACE "@" "" name ${placeholder})
  if(NOT DEFINED ${name} OR "${${name}}" STREQUAL "")
    message(FATAL_ERROR "render_unit: ${TEMPLATE} uses ${placeholder}, which has no value")
  endif()
endforeach()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
