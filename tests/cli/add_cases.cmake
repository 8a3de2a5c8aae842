# Run by ctest (a TEST_INCLUDE_FILES script): one CTest test per pytest case
# of a suite, each in private namespaces of its own, so that cases run side
# by side and none sees another's segment, lock file or processes. The CLI
# suite (tests/cli) and the Python package's simulator suites use it. Expects,
# each set by the including script:
#   SPLINK_CASES_DIR        the folder pytest runs in, holding the test files
#   SPLINK_CASES_FILES      the test files to list there (empty: all of them)
#   SPLINK_CASES_PREFIX     the start of each test's name ("cli.")
#   SPLINK_CASES_LABELS     the tests' labels
#   SPLINK_CASES_PYTHON     the interpreter
#   SPLINK_CASES_NAMESPACE  the private-namespace runner
#   SPLINK_CASES_ENV        NAME=VALUE;... for each case, and for the listing
# (ctest knows no CMAKE_COMMAND here: PYTHONDONTWRITEBYTECODE is set directly.)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(targets ${SPLINK_CASES_DIR})
if(SPLINK_CASES_FILES)
  list(TRANSFORM SPLINK_CASES_FILES PREPEND ${SPLINK_CASES_DIR}/ OUTPUT_VARIABLE targets)
endif()
# The listing imports the test files, with the cases' environment (through
# env(1): what ctest's own environment holds reaches every test it runs).
execute_process(
  COMMAND env ${SPLINK_CASES_ENV} ${SPLINK_CASES_PYTHON} -m pytest -p no:cacheprovider
          --collect-only -q ${targets}
  WORKING_DIRECTORY ${SPLINK_CASES_DIR}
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
  set(test ${SPLINK_CASES_PREFIX}${name})
  add_test(${test} ${SPLINK_CASES_NAMESPACE} ${SPLINK_CASES_PYTHON} -m pytest -p no:cacheprovider
    -q -rfEs ${SPLINK_CASES_DIR}/${line})
  set_tests_properties(${test} PROPERTIES LABELS "${SPLINK_CASES_LABELS}" TIMEOUT 120
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${SPLINK_CASES_ENV}")
  math(EXPR count "${count} + 1")
endforeach()
# A listing that failed (pytest missing, a test file that does not import)
# is a failing test, not a suite that quietly shrinks.
if(NOT collected EQUAL 0 OR count EQUAL 0)
  add_test(${SPLINK_CASES_PREFIX}collect ${SPLINK_CASES_PYTHON} -m pytest --collect-only -q
    ${targets})
  set_tests_properties(${SPLINK_CASES_PREFIX}collect PROPERTIES LABELS "${SPLINK_CASES_LABELS}"
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${SPLINK_CASES_ENV}")
endif()
