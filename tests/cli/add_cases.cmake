# Run by ctest (a TEST_INCLUDE_FILES script): one CTest test per pytest case
# of tests/cli, each in private namespaces of its own, so that cases run side
# by side and none sees another's segment, lock file or processes. Expects
# SPLINK_CLI_DIR, SPLINK_CLI_PYTHON, SPLINK_CLI_NAMESPACE, SPLINK_CLI_ENV.
# (ctest knows no CMAKE_COMMAND here: the environment is set directly.)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
execute_process(
  COMMAND ${SPLINK_CLI_PYTHON} -m pytest -p no:cacheprovider --collect-only -q ${SPLINK_CLI_DIR}
  WORKING_DIRECTORY ${SPLINK_CLI_DIR}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE collected)
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^test_[a-z_]+\\.py::")
    continue()
  endif()
  # test_services.py::test_x[case] -> services.x.case
  string(REGEX REPLACE "^test_([a-z_]+)\\.py::test_" "\\1." name "${line}")
  string(REPLACE "[" "." name "${name}")
  string(REPLACE "]" "" name "${name}")
  add_test(cli.${name} ${SPLINK_CLI_NAMESPACE} ${SPLINK_CLI_PYTHON} -m pytest -p no:cacheprovider
    -q -rfEs ${SPLINK_CLI_DIR}/${line})
  set_tests_properties(cli.${name} PROPERTIES LABELS "integration;cli" TIMEOUT 120
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${SPLINK_CLI_ENV}")
  math(EXPR count "${count} + 1")
endforeach()
# A listing that failed (pytest missing, a test file that does not import)
# is a failing test, not a suite that quietly shrinks.
if(NOT collected EQUAL 0 OR count EQUAL 0)
  add_test(cli.collect ${SPLINK_CLI_PYTHON} -m pytest --collect-only -q ${SPLINK_CLI_DIR})
  set_tests_properties(cli.collect PROPERTIES LABELS "integration;cli"
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${SPLINK_CLI_ENV}")
endif()
