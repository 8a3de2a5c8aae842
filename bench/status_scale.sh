#!/usr/bin/env bash
# How `splinkctl status` and the pre-check of a command scale with the
# number of processes on the machine: status looks at the pids the segment
# names, not at every process, and the pre-check walks no process at all.
# Prints the median of several runs, with no extra processes and with N
# extra (sleeping) ones; asserts nothing about speed.
#
# Usage (the namespace script gives the run its own segment, lock directory
# and pids):
#   tests/integration/in_private_namespace.sh bash bench/status_scale.sh \
#     SPLINKCTL SPRELAY_SIM [EXTRA_PROCESSES]
set -euo pipefail

ctl=$1
sim=$2
extra=${3:-5000}
runs=9
here=$(cd "$(dirname "$0")" && pwd)
# The lock file's path as the public header states it.
lock_file=$(sed -n 's/^#define SPLINK_LOCK_PATH "\(.*\)"$/\1/p' "$here/../include/splink.h")
[[ -n $lock_file ]] || { echo "no SPLINK_LOCK_PATH in include/splink.h" >&2; exit 1; }
work=$(mktemp -d)
sim_pid=
sleepers=()

cleanup() {
  local pid
  for pid in "${sleepers[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The median wall time in ms of `runs` runs of the command (its exit status
# does not matter here).
median_ms() {
  local times=() i start end
  for ((i = 0; i < runs; ++i)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] / 1000 }'
}

measure() {
  local label=$1
  printf '%-34s status %8s ms   send pre-check (lock present) %8s ms   --version %8s ms\n' \
    "$label" "$(median_ms "$ctl" status)" \
    "$(with_lock median_ms "$ctl" --wait-limit 0.001 send --node 0 01 02 00 00 00 00 10 01)" \
    "$(median_ms "$ctl" --version)"
}

# Runs the command while a young lock file is present, so the pre-check
# refuses the send at once (exit 8) instead of exchanging.
with_lock() {
  : >"$lock_file"
  "$@"
  rm -f "$lock_file"
}

"$sim" --control "$work/sim" --nodes 2 >"$work/sim.out" 2>&1 &
sim_pid=$!
until "$sim" ctl --control "$work/sim" ping >/dev/null 2>&1; do sleep 0.1; done

measure "no extra processes"
for ((i = 0; i < extra; ++i)); do
  sleep 1000 &
  sleepers+=($!)
done
measure "$extra extra processes"
