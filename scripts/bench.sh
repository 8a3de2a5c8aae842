#!/usr/bin/env bash
# Builds the library, the simulator and the benchmarks (Release) and runs
# every benchmark, each in a private IPC and mount namespace, then prints the
# tables of docs/performance.md. Takes about two to three minutes: the
# protocol's 20 ms polls, 3 s looks and 1 s lock retries are real.
#
#   bash scripts/bench.sh            # everything
#   BENCH_SECTIONS="exchange events" bash scripts/bench.sh   # some live figures
#
# Full outputs are kept in build-bench/results/. Needs root for the
# namespaces (unshare, mount). Exits 1 when a figure misses its target.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
results=$build/results
started=$SECONDS

bash scripts/install-deps.sh
# GCC 12 at -O3 reports a false -Wstringop-overread inside std::map's
# comparison of byte vectors (the simulator's canned replies); keep it a
# warning so the Release build goes through.
mkdir -p "$results"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_CXX_FLAGS=-Wno-error=stringop-overread &&
       cmake --build "$build" -j"$(nproc)" --target splink splink-footprint \
         splink-bench-frame splink-bench-live; } >"$results/build.log" 2>&1; then
  cat "$results/build.log"
  exit 2
fi

private() { bench/run-private.sh "$@"; }
status=0

echo "== machine"
echo "date:    $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "cpus:    $(nproc) x $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "kernel:  $(uname -sr)"
echo "libc:    $(ldd --version | head -1)"
echo "commit:  $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"

echo
echo "== access frame against the bare system calls (Google Benchmark, interleaved)"
private "$build/bench/splink-bench-frame" >"$results/frame.txt" 2>&1 || status=1
sed -n '/^figure/,$p' "$results/frame.txt"

echo
echo "== against the simulator (timed loops over real processes)"
# shellcheck disable=SC2086 # the sections are words
private "$build/bench/splink-bench-live" ${BENCH_SECTIONS:-} >"$results/live.txt" \
  2>"$results/live.err" || status=1
sed -n '/^figure/,$p' "$results/live.txt"
cat "$results/live.err" | grep -v '^splink-bench-live: [a-z]*\.\.\.$' || true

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
echo "== Python: Node.send against the bare C call (bench/python_exchange.py)"
tests/integration/in_private_namespace.sh /usr/bin/python3 bench/python_exchange.py \
  --simulator "$build/tools/sim/sprelay-sim" --library "$build/libsplink.so.1" \
  >"$results/python.txt" 2>&1 || status=1
cat "$results/python.txt"

echo
echo "== done in $((SECONDS - started)) s (outputs in $results/)"
exit "$status"
