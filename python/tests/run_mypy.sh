#!/usr/bin/env bash
# Type-checks the package with `mypy --strict` (Debian's mypy), as checked
# for the oldest Python the package supports (pyproject.toml's
# requires-python), e.g. `run_mypy.sh BUILD_DIR/python/mypy-cache`.
# It reads the sources only: nothing runs the library, and mypy's cache
# goes to CACHE_DIR, never into the source tree.
#
# Exit status: 0 when mypy found no error; mypy's own status otherwise
# (1 errors found, 2 bad usage); 77 (CTest's skip) when mypy is missing,
# which scripts/install-deps.sh installs.
set -uo pipefail
cache_dir=${1:?usage: run_mypy.sh CACHE_DIR}
cd "$(dirname "$0")/.."

if ! command -v mypy >/dev/null; then
  echo "run_mypy.sh: SKIPPED: mypy is not installed: install the Debian package mypy" \
    "(bash scripts/install-deps.sh does)" >&2
  exit 77
fi
oldest=$(sed -n 's/^requires-python = ">=\([0-9.]*\)"$/\1/p' pyproject.toml)
if [[ -z $oldest ]]; then
  echo "run_mypy.sh: no requires-python = \">=X.Y\" in pyproject.toml" >&2
  exit 2
fi
exec mypy --strict --python-version "$oldest" --cache-dir "$cache_dir" libsplink
