#!/usr/bin/env bash
# Builds everything and runs every test, in stages:
#   native     unit and integration tests of the normal build
#   asan-ubsan the same suites with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan       the same suites with ThreadSanitizer
#   m32        the same suites built for 32-bit x86
#   fuzz       replay of the fuzz corpus and a short time-boxed fuzz run
#   demo       the README's demo, as a smoke test
#   deb        the Debian packages, amd64 and i386: built, checked with lintian
#              and hardening-check, installed with dpkg, used, purged
# Integration tests run the real library against the simulator, each inside
# a private IPC and mount namespace. Pass stage names to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh clang libclang-rt-14-dev g++-multilib
jobs=$(nproc)
stages=("$@")
((${#stages[@]})) || stages=(native demo deb asan-ubsan tsan m32 fuzz)

build_and_test() {
  local stage=$1 dir=$2
  shift 2
  echo "=== stage $stage: configure, build, test"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPLINK_BUILD_TESTS=ON -DSPLINK_BUILD_TOOLS=ON -DSPLINK_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" | tee "$dir/ctest.log"
  local counted
  counted=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' \
    "$dir/ctest.log")
  total_run=$((total_run + ${counted% *}))
  total_failed=$((total_failed + ${counted#* }))
}
total_run=0
total_failed=0

for stage in "${stages[@]}"; do
  case $stage in
    native) build_and_test native build -DSPLINK_BUILD_BENCH=ON ;;
    asan-ubsan) build_and_test asan-ubsan build-asan -DSPLINK_SANITIZE=address,undefined ;;
    tsan) build_and_test tsan build-tsan -DSPLINK_SANITIZE=thread ;;
    m32) build_and_test m32 build-m32 -DSPLINK_M32=ON ;;
    demo) echo "=== stage demo"; bash scripts/demo.sh ;;
    deb) echo "=== stage deb"; bash tests/packaging/deb_smoke.sh build-deb ;;
    fuzz) echo "=== stage fuzz"; bash tests/fuzz/run.sh "${SPLINK_FUZZ_SECONDS:-60}" ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "=== all stages passed: ${stages[*]}"
echo "total: $((total_run - total_failed)) passed, $total_failed failed"
