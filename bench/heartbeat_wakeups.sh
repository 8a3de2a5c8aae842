#!/usr/bin/env bash
# How often `splinkctl heartbeat` wakes up: it runs against the simulator for
# a bounded time and every thread's context switches (voluntary and not,
# from /proc/PID/task/*/status) are summed at the end of the run, so that
# each of its waits (the library's 5-s pause and 20-ms reply poll, the main
# thread's looks and ticks) is counted. Prints wake-ups per second and the
# beats the run confirmed; asserts nothing.
#
# Usage (the namespace script gives the run its own segment and lock directory):
#   tests/integration/in_private_namespace.sh bash bench/heartbeat_wakeups.sh \
#     SPLINKCTL SPRELAY_SIM [SECONDS]
set -euo pipefail

ctl=$1
sim=$2
seconds=${3:-60}
work=$(mktemp -d)
sim_pid=
beat_pid=

cleanup() {
  if [ -n "$beat_pid" ]; then kill "$beat_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The sum of every thread's context switches of process $1.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

"$sim" --control "$work/sim" --nodes 1 >"$work/sim.out" 2>&1 &
sim_pid=$!
until "$sim" ctl --control "$work/sim" ping >/dev/null 2>&1; do sleep 0.1; done

"$ctl" heartbeat --node 0 >"$work/beat.out" 2>&1 &
beat_pid=$!
# From the first confirmed beat on: the open and the registration aside.
until grep -q "heartbeat alive" "$work/beat.out"; do sleep 0.1; done
start_switches=$(switches "$beat_pid")
start_ns=$(date +%s%N)
sleep "$seconds"
end_switches=$(switches "$beat_pid")
end_ns=$(date +%s%N)
kill -TERM "$beat_pid"
wait "$beat_pid" || true
beat_pid=

elapsed_ms=$(((end_ns - start_ns) / 1000000))
awk -v n=$((end_switches - start_switches)) -v ms="$elapsed_ms" \
  -v beats="$(grep -c "heartbeat alive" "$work/beat.out")" \
  'BEGIN { printf "heartbeat wake-ups: %.2f a second (%d in %.1f s; %d beats confirmed)\n",
           n * 1000 / ms, n, ms / 1000, beats }'
