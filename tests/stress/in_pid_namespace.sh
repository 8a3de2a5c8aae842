#!/bin/sh
# Runs a command in a PID namespace of its own with a fresh /proc. Use it
# inside tests/integration/in_private_namespace.sh, for tests that write
# process ids into the segment: the pids they see and /proc then agree, and
# no pid they name can reach a process outside the test. The command runs
# as a child of the namespace's first process, so that signals reach it as
# any process, and everything in the namespace ends with it.
#
# Usage: in_pid_namespace.sh PROGRAM [ARGS...]
set -eu

if [ "${SPLINK_PRIVATE_NAMESPACE:-}" != 1 ]; then
  echo "$0: run it through tests/integration/in_private_namespace.sh" >&2
  exit 2
fi
# The host's init is hidden once /proc is fresh: tell the test harness which
# IPC namespace its own must differ from. Where init is hidden already (the
# caller made a PID namespace itself) it stays unknown, as for a /proc entry
# that cannot be read.
if [ -z "${SPLINK_HOST_IPC_NS+set}" ]; then
  SPLINK_HOST_IPC_NS=$(readlink /proc/1/ns/ipc || true)
  if [ "$SPLINK_HOST_IPC_NS" = "$(readlink /proc/self/ns/ipc || true)" ]; then
    SPLINK_HOST_IPC_NS=
  fi
  export SPLINK_HOST_IPC_NS
fi
exec unshare --pid --fork --kill-child --mount-proc /bin/sh -c '"$@"; exit $?' sh "$@"
