#!/bin/sh
# Runs a command inside private IPC, mount and PID namespaces: the command
# gets a System V IPC space of its own (so key 0x44B4 is private to it), a
# private tmpfs on /var/lock/subsys (so the lock file is too), its own pids
# with a /proc that shows them, and a control directory of its own for the
# simulator. The host's segment, lock directory and simulators are never
# touched, and any number of runs can go side by side. Every test, benchmark
# and the demo that runs the library, the simulator or the CLI goes through
# this script.
#
# Usage: in_private_namespace.sh PROGRAM [ARGS...]
#
# The environment inside:
#   SPLINK_PRIVATE_NAMESPACE=1   set by this script
#   SPLINK_HOST_IPC_NS           the IPC namespace the script was started in;
#                                programs check that theirs differs
#   SPRELAY_SIM_CONTROL          the run's own control directory, the
#                                simulator's default
#   TMPDIR                       the run's own temporary directory
# Needs root, or unprivileged user namespaces. When the namespaces cannot be
# made, it says why with unshare's own error (in a chroot, for one, the
# mounts cannot be made private).
set -eu

own_ipc_ns() { readlink /proc/self/ns/ipc; }

inside() {
  [ "${SPLINK_PRIVATE_NAMESPACE:-}" = 1 ] && [ -n "${SPLINK_HOST_IPC_NS:-}" ] &&
    [ "$SPLINK_HOST_IPC_NS" != "$(own_ipc_ns)" ]
}

if ! inside; then
  flags="--ipc --mount --pid --mount-proc --kill-child"
  [ "$(id -u)" -eq 0 ] || flags="--user --map-root-user $flags"
  # shellcheck disable=SC2086 # the flags are words
  if ! why=$(unshare $flags true 2>&1); then
    echo "in_private_namespace.sh: cannot make private IPC, mount and PID namespaces:" \
      "${why:-unshare $flags failed}" >&2
    [ "$(id -u)" -eq 0 ] || echo "in_private_namespace.sh: other users than root need" \
      "unprivileged user namespaces (kernel.unprivileged_userns_clone=1)" >&2
    exit 2
  fi
  SPLINK_HOST_IPC_NS=$(own_ipc_ns)
  SPLINK_PRIVATE_NAMESPACE=1
  export SPLINK_HOST_IPC_NS SPLINK_PRIVATE_NAMESPACE
  # shellcheck disable=SC2086
  exec unshare $flags -- "$0" "$@"
fi

# Inside, as the first process of the new PID namespace: when it ends, every
# process of the run ends with it. Keep the mounts below from propagating
# back to the host.
mount --make-rprivate /
if [ -d /var/lock/subsys ]; then
  mount -t tmpfs -o mode=0755,size=1m splink-lock /var/lock/subsys
else
  # No lock directory on this host: make one inside a private /var/lock.
  mount -t tmpfs -o mode=1777,size=1m splink-lock /var/lock
  mkdir -m 0755 /var/lock/subsys
fi

# The run's own directory, a private tmpfs removed at the end: the
# simulator's control directory, and a TMPDIR of the run's own (pids repeat
# from one PID namespace to the next, so a file named after a pid in the
# shared /tmp could be another run's).
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/splink-run.XXXXXX")
mount -t tmpfs -o mode=0755,size=64m splink-run "$run_dir"
mkdir -m 0700 "$run_dir/control"
mkdir -m 1777 "$run_dir/tmp"
SPRELAY_SIM_CONTROL=$run_dir/control
TMPDIR=$run_dir/tmp
export SPRELAY_SIM_CONTROL TMPDIR
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  umount "$run_dir" 2>/dev/null || true
  rmdir "$run_dir" 2>/dev/null || true
}
trap cleanup EXIT
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP

"$@" &
child=$!
status=0
wait "$child" || status=$?
# A signal that interrupted the wait: wait for the command's own end.
while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
exit "$status"
