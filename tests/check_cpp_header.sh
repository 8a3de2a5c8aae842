#!/bin/sh
# Compiles a program that includes only the project's public headers in the
# given C++ dialect with every compiler given, warnings as errors.
# Usage: check_cpp_header.sh SOURCE INCLUDE_DIR STANDARD "EXTRA FLAGS" COMPILER...
set -eu
source=$1
include=$2
standard=$3
extra=$4
shift 4
[ $# -gt 0 ] || { echo "no compiler given"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for compiler in "$@"; do
  if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "FAIL: $compiler not found (scripts/test-all.sh installs g++ and clang)"
    exit 1
  fi
  # shellcheck disable=SC2086 # the extra flags are split on purpose
  "$compiler" -std="$standard" -Wall -Wextra -Werror -pedantic-errors $extra -I"$include" \
    -c "$source" -o "$out/check.o" || { echo "FAIL: $compiler -std=$standard"; exit 1; }
  echo "ok: $compiler -std=$standard"
done
