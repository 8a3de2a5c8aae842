#!/usr/bin/env bash
# Builds everything and runs every test, in stages, in this order:
#   native     unit and integration tests of the normal build
#   demo       the README's demo, as a smoke test
#   deb        the Debian packages, amd64 and i386: built, checked with lintian
#              and hardening-check, installed with dpkg, used, purged (it
#              installs what it needs itself)
#   asan-ubsan the same suites as native with AddressSanitizer and
#              UndefinedBehaviorSanitizer
#   tsan       the same suites with ThreadSanitizer
#   m32        the same suites built for 32-bit x86
#   fuzz       replay of the fuzz corpus and a short time-boxed fuzz run
#              (SPLINK_FUZZ_SECONDS, default 60)
#   systemd    the amd64 packages installed in a minimal Debian root booted
#              with systemd-nspawn (systemd as PID 1): the units, the
#              simulator as the relay service, a field day and a poweroff
# Integration tests run the real library against the simulator, each inside
# private namespaces (tests/integration/in_private_namespace.sh). Pass stage
# names to run only those, in the order given. Each stage installs the
# Debian packages it needs. SPLINK_JOBS sets the build and test parallelism
# (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# promtool checks the metrics outputs and the alert rules; it is unpacked
# into build-deps, not installed.
promtool=$(bash scripts/fetch-promtool.sh build-deps)
jobs=${SPLINK_JOBS:-$(nproc)}
stages=("$@")
((${#stages[@]})) || stages=(native demo deb systemd asan-ubsan tsan m32 fuzz)

build_and_test() {
  local stage=$1 dir=$2
  shift 2
  echo "=== stage $stage: configure, build, test"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPLINK_BUILD_TESTS=ON -DSPLINK_BUILD_TOOLS=ON -DSPLINK_BUILD_BENCH=OFF -DPROMTOOL="$promtool" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" | tee "$dir/ctest.log" || status=$?
  local counted
  counted=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2 \1/p' \
    "$dir/ctest.log")
  if [[ -z $counted ]]; then
    echo "=== stage $stage: ctest printed no test summary (see $dir/ctest.log); failing the stage" >&2
    exit 1
  fi
  total_run=$((total_run + ${counted% *}))
  total_failed=$((total_failed + ${counted#* }))
  ((status == 0)) || { echo "=== stage $stage: tests failed" >&2; exit "$status"; }
}
total_run=0
total_failed=0

for stage in "${stages[@]}"; do
  case $stage in
    native) build_and_test native build -DSPLINK_BUILD_BENCH=ON ;;
    asan-ubsan) build_and_test asan-ubsan build-asan -DSPLINK_SANITIZE=address,undefined ;;
    tsan) build_and_test tsan build-tsan -DSPLINK_SANITIZE=thread ;;
    m32)
      bash scripts/install-deps.sh g++-multilib
      build_and_test m32 build-m32 -DSPLINK_M32=ON
      ;;
    demo) echo "=== stage demo"; bash scripts/demo.sh ;;
    deb) echo "=== stage deb"; bash tests/packaging/deb_smoke.sh build-deb ;;
    fuzz) echo "=== stage fuzz"; bash tests/fuzz/run.sh "${SPLINK_FUZZ_SECONDS:-60}" ;;
    systemd) echo "=== stage systemd"; bash tests/systemd/stage.sh build-systemd ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "=== all stages passed: ${stages[*]}"
echo "total: $((total_run - total_failed)) passed, $total_failed failed"
