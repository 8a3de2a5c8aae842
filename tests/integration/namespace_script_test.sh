#!/usr/bin/env bash
# Two runs of in_private_namespace.sh side by side, each with a simulator in
# its own run directory: each run's `sprelay-sim ctl` must reach its own
# simulator, and each run must see its own pids in /proc.
#
# Usage: namespace_script_test.sh SIMULATOR LAUNCHER (splink-test-sim)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=$1
launcher=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: a simulator with N nodes (started by the tests' launcher, which
# points `sprelay-sim ctl` at it), its stats, and who is pid 1 there.
run() {
  local nodes=$1
  # shellcheck disable=SC2016 # expanded by the inner shell
  "$here/in_private_namespace.sh" "$launcher" --sim "$sim" --nodes "$nodes" -- bash -c '
    sleep 1  # both simulators are up at once
    "$0" ctl stats | grep -o "\"sp_count\":[0-9]*" >"$1.stats"
    tr "\0" " " </proc/1/cmdline >"$1.init"
    dirname "$SPRELAY_SIM_CONTROL" >"$1.control"' "$sim" "$work/run$nodes"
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
# The script's control directory (where the launcher made the simulator's)
# is each run's own.
[ "$(cat "$work/run1.control")" != "$(cat "$work/run2.control")" ] ||
  { echo "both runs had the control directory $(cat "$work/run1.control")"; exit 1; }
echo "two runs side by side, each with its own simulator and pids"
