#!/bin/sh
# Compiles a program that includes only <splink.hpp> as C++20 with every
# compiler given, warnings as errors.
# Usage: check_cpp_header.sh SOURCE INCLUDE_DIR "EXTRA FLAGS" COMPILER...
set -eu
source=$1
include=$2
extra=$3
shift 3
[ $# -gt 0 ] || { echo "no compiler given"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for compiler in "$@"; do
  if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "FAIL: $compiler not found (scripts/test-all.sh installs g++ and clang)"
    exit 1
  fi
  # shellcheck disable=SC2086 # the extra flags are split on purpose
  "$compiler" -std=c++20 -Wall -Wextra -Werror -pedantic-errors $extra -I"$include" \
    -c "$source" -o "$out/check.o" || { echo "FAIL: $compiler"; exit 1; }
  echo "ok: $compiler"
done
