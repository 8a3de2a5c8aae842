#!/usr/bin/env bash
# Runs a command while a relay-service simulator serves the given number of
# nodes, inside a private IPC and mount namespace (the host's segment and
# lock file are never touched). Fails when the command fails, when the
# simulator does not start or exits badly, or when a lock file is left.
#
# Usage: with_simulator.sh SIMULATOR NODES COMMAND [ARGS...]
#
# It starts the simulator itself rather than through tests/support's
# splink-test-sim: SIMULATOR is an installed one, and the Debian smoke test
# runs it in a throwaway root after a package build made without the tests,
# where no launcher is built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${SPLINK_PRIVATE_NAMESPACE:-} != 1 ]]; then
  exec "$here/../integration/in_private_namespace.sh" "$0" "$@"
fi

simulator=$1 nodes=$2
shift 2
# The lock file's path as the public header states it.
lock_file=$(sed -n 's/^#define SPLINK_LOCK_PATH "\(.*\)"$/\1/p' "$here/../../include/splink.h")
[[ -n $lock_file ]] || { echo "no SPLINK_LOCK_PATH in include/splink.h" >&2; exit 1; }
control=$(mktemp -d /tmp/splink-packaging.XXXXXX)
chmod 700 "$control"
"$simulator" --nodes "$nodes" --control "$control" >"$control/out" 2>"$control/log" &
sim_pid=$!
cleanup() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$control"
}
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q '^sprelay-sim ready' "$control/out" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q '^sprelay-sim ready' "$control/out"; then
  echo "the simulator did not start:" >&2
  cat "$control/log" >&2
  exit 1
fi

status=0
"$@" || status=$?
kill -TERM "$sim_pid"
if ! wait "$sim_pid"; then
  echo "the simulator did not exit cleanly" >&2
  status=1
fi
sim_pid=
if [[ -e $lock_file ]]; then
  echo "a lock file was left behind: $lock_file" >&2
  status=1
fi
exit "$status"
