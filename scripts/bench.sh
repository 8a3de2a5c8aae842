#!/usr/bin/env bash
# Builds the library, the simulator and the benchmarks (Release) and runs
# every benchmark, each in private namespaces
# (tests/integration/in_private_namespace.sh), then prints the tables of
# docs/performance.md. Takes about two minutes: the protocol's 20 ms polls,
# 3 s looks and 1 s lock retries are real.
#
#   bash scripts/bench.sh            # everything
#   BENCH_SECTIONS="exchange events" bash scripts/bench.sh   # some live figures
#
# Every ratio target is gated on paired rounds: each round measures the
# candidate and its reference back to back, in alternating order, and the
# gate takes the median of the per-round ratios (bench/paired.h), so that
# the load of other programs on a shared machine does not flip a verdict.
#
# Full outputs are kept in build-bench/results/. Needs root, or unprivileged
# user namespaces, for the namespaces. Exits 0 when every figure meets its
# target, 1 when one misses it, 2 when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build="build-bench"
results=$build/results
started=$SECONDS

bash scripts/install-deps.sh
mkdir -p "$results"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j"${SPLINK_JOBS:-$(nproc)}" --target splink splink-footprint \
         splink-bench-frame splink-bench-live splink-bench-mapped-relay splink-test-sim; } >"$results/build.log" 2>&1; then
  cat "$results/build.log"
  exit 2
fi

private() { tests/integration/in_private_namespace.sh "$@"; }
status=0

echo "== machine"
echo "date:    $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "cpus:    $(nproc) x $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "kernel:  $(uname -sr)"
echo "libc:    $(ldd --version | head -1)"
echo "commit:  $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"

echo
echo "== access frame against the bare system calls (paired rounds)"
private "$build/bench/splink-bench-frame" >"$results/frame.txt" 2>&1 || status=1
sed -n '/^gate/,$p' "$results/frame.txt"

echo
echo "== against the simulator (timed loops over real processes)"
# shellcheck disable=SC2086 # the sections are words
private "$build/bench/splink-bench-live" ${BENCH_SECTIONS:-} >"$results/live.txt" \
  2>"$results/live.err" || status=1
sed -n '/^figure/,$p' "$results/live.txt"
grep -v '^splink-bench-live: [a-z]*\.\.\.$' "$results/live.err" || true

echo
echo "== against a relay with 5,000 file-backed mappings (the check of whom to signal)"
private "$build/bench/splink-bench-mapped-relay" >"$results/mapped.txt" 2>&1 || status=1
cat "$results/mapped.txt"
private "$build/bench/splink-bench-mapped-relay" --pause-ms 200 >"$results/mapped-paced.txt" 2>&1 ||
  true
grep '^contended' "$results/mapped-paced.txt" | sed 's/(target.*)/(information)/'

echo
echo "== splinkctl heartbeat's wake-ups (bench/heartbeat_wakeups.sh)"
private bash bench/heartbeat_wakeups.sh "$build/tools/ctl/splinkctl" "$build/tools/sim/sprelay-sim" \
  "${BENCH_HEARTBEAT_SECONDS:-60}" 2>&1 | tee "$results/heartbeat-wakeups.txt" || status=1

echo
echo "== footprint"
private "$build/bench/splink-footprint" >"$results/footprint.txt" 2>&1 || status=1
cat "$results/footprint.txt"
library=$(readlink -f "$build/libsplink.so")
echo "size:    $(stat -c %s "$library") bytes on disk ($(basename "$library")), " \
  "$(size -A "$library" | awk '$1==".text"{print $2}') bytes of .text"
echo "needed:  $(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
allocators=$(nm -D --undefined-only "$library" |
  grep -wE 'malloc|calloc|realloc|free|memalign|posix_memalign|aligned_alloc|valloc|strdup|_Znwm|_Znam|_Znwj|_Znaj' || true)
echo "imports: ${allocators:-no allocation function}"

echo
echo "== Python: Node.send and Node.events against the bare C calls (bench/python_*.py)"
for python_bench in python_exchange python_events; do
  private /usr/bin/python3 "bench/$python_bench.py" \
    --launcher "$build/tests/support/splink-test-sim" --library "$build/libsplink.so.1" \
    >"$results/$python_bench.txt" 2>&1 || status=1
  cat "$results/$python_bench.txt"
done

echo
echo "== done in $((SECONDS - started)) s (outputs in $results/)"
exit "$status"
