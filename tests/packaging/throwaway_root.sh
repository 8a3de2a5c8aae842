#!/usr/bin/env bash
# Runs a command as root in a throwaway copy of this machine's root
# filesystem: an overlay whose lower layer is the host's / (never written)
# and whose upper layer is a temporary directory, mounted in private mount,
# IPC and PID namespaces and entered with chroot. Whatever the command does
# to the system (dpkg --add-architecture, apt-get install, dpkg -i, purges)
# lands in the upper layer and is gone when the command ends. Inside, /proc
# is the new PID namespace's, /dev a fresh tmpfs with the basic devices only
# (no /dev/log of the host), and /tmp, /run and /dev/shm are fresh. Every
# DIR given with --bind is the host's own directory at the same path, the
# only place where the command's writes outlive it (add :ro for read-only).
#
# The command sees SPLINK_THROWAWAY_ROOT=1. Needs root (or sudo) and
# overlayfs.
#
# Usage: throwaway_root.sh [--bind DIR[:ro]]... -- COMMAND [ARGS...]
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
fail() { echo "throwaway_root: $*" >&2; exit 2; }

# On the host: make the layers' directory, run the namespace, and remove the
# directory at the end. The mounts exist only in the namespace: seen from
# here, the overlay's mount point is an empty directory even while the
# namespace lives, so the removal never reaches through it.
if [[ ${SPLINK_THROWAWAY_LAYERS:-} == "" ]]; then
  if [[ $(id -u) -ne 0 ]]; then exec sudo -- "$self" "$@"; fi
  # On disk rather than in memory: the upper layer takes every package the
  # command installs.
  layers=$(mktemp -d /var/tmp/splink-root.XXXXXX)
  trap 'rm -rf --one-file-system "$layers"' EXIT
  SPLINK_THROWAWAY_LAYERS=$layers unshare --mount --propagation private --ipc --pid --fork \
    --kill-child -- "$self" "$@"
  exit
fi

binds=()
while (($#)) && [[ $1 != -- ]]; do
  [[ $1 == --bind && $# -ge 2 ]] || fail "usage: throwaway_root.sh [--bind DIR[:ro]]... -- COMMAND"
  binds+=("$2")
  shift 2
done
[[ ${1:-} == -- && $# -ge 2 ]] || fail "no command given"
shift

layers=$SPLINK_THROWAWAY_LAYERS
root=$layers/root
mkdir -m 0755 "$layers/upper" "$layers/work" "$root"
mkdir -m 1777 "$layers/tmp"
mount -t overlay splink-root -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"

# Fresh system directories: only what the host's root filesystem itself
# holds comes through the overlay, never the host's other mounts.
mount -t proc proc "$root/proc"
mount -t sysfs -o ro sysfs "$root/sys"
mount -t tmpfs -o mode=0755 splink-run "$root/run"
mkdir -m 1777 "$root/run/lock"
mount --bind "$layers/tmp" "$root/tmp"

# /dev: the host's character devices that programs expect, a private pty
# instance and shared memory of its own.
mount -t tmpfs -o mode=0755,nosuid splink-dev "$root/dev"
for device in null zero full random urandom tty; do
  touch "$root/dev/$device"
  mount --bind "/dev/$device" "$root/dev/$device"
done
mkdir -m 0755 "$root/dev/pts"
mkdir -m 1777 "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"

# Name resolution for apt: a resolv.conf that points into the host's /run
# would dangle in the fresh /run.
if [[ -L /etc/resolv.conf ]]; then
  rm -f "$root/etc/resolv.conf"
  cat /etc/resolv.conf >"$root/etc/resolv.conf"
fi

# Parents before children, so that a directory bound inside another bound
# one stays visible.
while IFS= read -r bind; do
  [[ -n $bind ]] || continue
  dir=${bind%:ro}
  [[ -d $dir ]] || fail "--bind $dir: no such directory"
  mkdir -p "$root$dir"
  mount --bind "$dir" "$root$dir"
  [[ $bind != *:ro ]] || mount -o remount,bind,ro "$root$dir"
done < <(printf '%s\n' "${binds[@]}" | awk '{print length($0) " " $0}' | sort -n | cut -d' ' -f2-)

export SPLINK_THROWAWAY_ROOT=1
# The fresh /tmp has none of the host's temporary directories.
unset TMPDIR
exec chroot "$root" "$@"
