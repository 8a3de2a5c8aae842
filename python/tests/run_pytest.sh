#!/usr/bin/env bash
# Runs pytest from Debian's python3-pytest (for /usr/bin/python3) on test
# files of the Python package, e.g. `run_pytest.sh tests/test_events.py`.
# CTest calls it inside tests/integration/in_private_namespace.sh, with
# SPLINK_TEST_SIM (the tests' one simulator launcher) and SPLINK_LIBRARY naming the build's.
#
# Exit status: 0 when every test passed; pytest's own status otherwise
# (1 a test failed, 2 interrupted, 3 internal error, 4 usage error), and 1
# when pytest is missing or collected no test (its 5), so that neither
# passes as a success.
set -uo pipefail
cd "$(dirname "$0")/.."
python=/usr/bin/python3

if ! "$python" -c 'import pytest' 2>/dev/null; then
  echo "run_pytest.sh: $python cannot import pytest: install python3-pytest" \
    "(bash scripts/install-deps.sh does)" >&2
  exit 1
fi
# Nothing is written into the source tree: no bytecode, no pytest cache.
export PYTHONDONTWRITEBYTECODE=1
status=0
"$python" -m pytest -p no:cacheprovider -q -rfE "$@" || status=$?
if ((status == 5)); then
  echo "run_pytest.sh: pytest collected no tests from: $*" >&2
  status=1
fi
exit "$status"
