#!/usr/bin/env bash
# in_private_namespace.sh run where it cannot make its namespaces: in a
# chroot whose root is no mount point, unshare cannot make the mounts
# private. The script must fail with exit 2 and pass on unshare's own error
# (what the operator needs to see), not a guess at the cause.
#
# The chroot is the host's /usr (bound read-only) under a plain directory,
# made inside a private mount namespace, so nothing of it outlives the test.
# Needs root; exit 77 (skipped) without it.
#
# Usage: namespace_script_error_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1:-} != --inside ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "skipped: the chroot needs root"; exit 77; }
  unshare --mount --propagation private true 2>/dev/null ||
    { echo "skipped: no private mount namespace here"; exit 77; }
  exec unshare --mount --propagation private -- "$0" --inside
fi

work=$(mktemp -d)
root=$work/root
# The mounts go with the namespace; unmounted first so that rm stays out.
trap 'umount -R "$root/usr" "$root/proc" "$root/dev/null" 2>/dev/null; rm -rf --one-file-system "$work"' EXIT
mkdir -p "$root/usr" "$root/proc" "$root/tmp" "$root/dev"
mount --rbind -o ro /usr "$root/usr"
mount -t proc proc "$root/proc"
touch "$root/dev/null"
mount --bind /dev/null "$root/dev/null"
# The top-level directories as the host has them: links into /usr on a
# merged-/usr host, the host's own directories (bound) otherwise.
for dir in bin sbin lib lib32 lib64 libx32; do
  if [[ -L /$dir ]]; then
    ln -s "$(readlink "/$dir")" "$root/$dir"
  elif [[ -d /$dir ]]; then
    mkdir "$root/$dir"
    mount --rbind -o ro "/$dir" "$root/$dir"
  fi
done
cp "$here/in_private_namespace.sh" "$root/in_private_namespace.sh"

# What unshare itself says there, with the script's flags (as root).
if real=$(chroot "$root" unshare --ipc --mount --pid --mount-proc --kill-child true 2>&1); then
  echo "unshare works in this chroot: the case cannot be made here" >&2
  exit 1
fi
[[ -n $real ]] || { echo "unshare failed in the chroot without a word" >&2; exit 1; }

status=0
said=$(chroot "$root" /bin/sh /in_private_namespace.sh /bin/true 2>&1) || status=$?
echo "in_private_namespace.sh in a chroot (exit $status): $said"
((status == 2)) || { echo "exit $status, not 2" >&2; exit 1; }
while IFS= read -r line; do
  grep -qF -- "$line" <<<"$said" || { echo "unshare's error is not passed on: $line" >&2; exit 1; }
done <<<"$real"
echo "the script passes on unshare's own error: $real"
