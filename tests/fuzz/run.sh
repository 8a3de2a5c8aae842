#!/usr/bin/env bash
# Builds the whole-segment fuzzer, replays the committed seeds and
# regressions, then fuzzes for SECONDS (default 60). New corpus entries go to
# a scratch directory, never into the repository. Exits nonzero on any
# finding, leaving the reproducer in $BUILD_DIR/fuzz-findings/.
#
# Usage: tests/fuzz/run.sh [SECONDS]     (BUILD_DIR defaults to build-fuzz)
set -euo pipefail

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
max_len=$((86368 + 4096)) # the region, then up to 4 KB of script

# clang 14 with its libFuzzer and sanitizer runtimes.
bash "$root/scripts/install-deps.sh" clang-14 libclang-rt-14-dev >/dev/null
cxx=$(command -v clang++-14 || command -v clang++)

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

fuzzer=$build/splink_fuzz
findings=$build/fuzz-findings
log=$build/fuzz.log
scratch=$(mktemp -d "${TMPDIR:-/tmp}/splink-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
rm -rf "$findings"
mkdir -p "$findings" "$scratch/corpus"
options=(-max_len="$max_len" -timeout=25 -artifact_prefix="$findings/" -print_final_stats=1)

# $1: where it was found; $2: the input, when it is a committed one.
report_finding() {
  echo "fuzz: FINDING in $1; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  if [[ -n ${2:-} ]]; then
    echo "fuzz: the failing input: $2" >&2
  else
    echo "fuzz: reproducer(s) in $findings:" >&2
    ls -l "$findings" >&2
  fi
  echo "fuzz: reproduce with: SPLINK_FUZZ_TRACE=1 $fuzzer FILE" >&2
  exit 1
}

committed_inputs() {
  for dir in "$here/corpus" "$here/regressions"; do
    [[ -d $dir ]] && find "$dir" -type f ! -name '.*' ! -name '*.md'
  done | sort
}

# 1. Every committed seed and regression, once each.
mapfile -t inputs < <(committed_inputs)
if ! "$fuzzer" "${options[@]}" "${inputs[@]}" >"$log" 2>&1; then
  report_finding "the replay" "$(sed -n 's/^Running: //p' "$log" | tail -n 1)"
fi
echo "fuzz: replayed ${#inputs[@]} committed inputs, no finding"

# 2. Fuzzing, seeded with them.
dirs=("$scratch/corpus" "$here/corpus")
if committed_inputs | grep -q '/regressions/'; then dirs+=("$here/regressions"); fi
"$fuzzer" "${options[@]}" -max_total_time="$seconds" "${dirs[@]}" >"$log" 2>&1 ||
  report_finding "fuzzing"

last=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
echo "fuzz: ${seconds} s, ${execs} executions (${rate}/s), coverage ${cov} edges," \
  "${ft} features, corpus ${corp} inputs; no finding (full log: $log)"
