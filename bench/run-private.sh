#!/usr/bin/env bash
# Runs a command inside a private IPC and mount namespace with a fresh tmpfs
# as the lock directory, so that the host's segment under key 0x44B4 and its
# /var/lock/subsys are never touched. Needs root (or CAP_SYS_ADMIN).
#
#   bench/run-private.sh PROGRAM [ARGS...]
set -euo pipefail

if [[ "${SPLINK_IN_PRIVATE_NS:-}" != "$$" ]]; then
  # The programs compare their own IPC namespace with this one and refuse to
  # run in it. Re-enter this script inside the new namespaces.
  SPLINK_HOST_IPC_NS=$(readlink /proc/self/ns/ipc)
  export SPLINK_HOST_IPC_NS
  exec unshare --ipc --mount --fork -- \
    bash -c 'export SPLINK_IN_PRIVATE_NS=$$; exec bash "$0" "$@"' "$0" "$@"
fi

mount --make-rprivate /
if [[ -d /var/lock/subsys ]]; then
  mount -t tmpfs -o mode=0755,size=1m splink-lock /var/lock/subsys
else
  # No lock directory on this host: make one inside a private /var/lock.
  mount -t tmpfs -o mode=1777,size=1m splink-lock /var/lock
  mkdir -m 0755 /var/lock/subsys
fi
exec "$@"
