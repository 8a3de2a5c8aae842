#!/usr/bin/env bash
# Two runs of in_private_namespace.sh side by side, each with a simulator on
# the default control directory: each run's `sprelay-sim ctl` must reach its
# own simulator, and each run must see its own pids in /proc.
#
# Usage: namespace_script_test.sh SIMULATOR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: a simulator with N nodes, its stats through the default control
# directory, and who is pid 1 there.
run() {
  local nodes=$1
  # shellcheck disable=SC2016 # expanded by the inner shell
  "$here/in_private_namespace.sh" bash -c '
    "$0" --nodes "$1" >"$2.out" 2>/dev/null &
    for _ in $(seq 100); do grep -q ready "$2.out" && break; sleep 0.05; done
    sleep 1  # both simulators are up at once
    "$0" ctl stats | grep -o "\"sp_count\":[0-9]*" >"$2.stats"
    tr "\0" " " </proc/1/cmdline >"$2.init"
    kill %1; wait' "$sim" "$nodes" "$work/run$nodes"
}
run 1 &
first=$!
run 2
wait "$first"

for nodes in 1 2; do
  grep -qx "\"sp_count\":$nodes" "$work/run$nodes.stats" ||
    { echo "run $nodes reached another simulator: $(cat "$work/run$nodes.stats")"; exit 1; }
  grep -q in_private_namespace "$work/run$nodes.init" ||
    { echo "run $nodes: pid 1 is not the script: $(cat "$work/run$nodes.init")"; exit 1; }
done
echo "two runs side by side, each with its own simulator and pids"
