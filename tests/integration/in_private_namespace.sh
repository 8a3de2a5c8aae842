#!/bin/sh
# Runs a command inside a private IPC and mount namespace: the command gets a
# System V IPC space of its own (so key 0x44B4 is private to it) and a private
# tmpfs on /var/lock/subsys (so the lock file is too). The host's segment and
# lock directory are never touched.
#
# Usage: in_private_namespace.sh PROGRAM [ARGS...]
set -eu

if [ "${SPLINK_PRIVATE_NAMESPACE:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    set -- --ipc --mount --fork -- "$0" "$@"
  else
    set -- --user --map-root-user --ipc --mount --fork -- "$0" "$@"
  fi
  SPLINK_PRIVATE_NAMESPACE=1 exec unshare "$@"
fi

# Inside: keep the mounts below from propagating back to the host.
mount --make-rprivate /
mkdir -p /var/lock/subsys
mount -t tmpfs -o mode=0755 splink-lock /var/lock/subsys
exec "$@"
