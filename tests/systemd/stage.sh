#!/usr/bin/env bash
# The units under a real service manager. Builds the amd64 packages, makes a
# minimal Debian root with mmdebstrap, installs the packages there, and
# boots it with systemd-nspawn: systemd is PID 1 of the container, the relay
# service is sprelayd.service (the simulator), and the container's IPC
# namespace is its own, so the segment and the lock file are the
# container's. Then runs field_day.sh inside, powers the container off and
# times it, and reads the container's journal for failed splink units.
#
# Nothing is left on the host: the root lives in a temporary directory under
# BUILD_DIR, removed at the end, and what nspawn keeps under
# /run/systemd/nspawn for the machine is removed too. A container that
# cannot boot fails the stage with the cause; it is never skipped.
#
# Needs root (or sudo). Usage: stage.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$(pwd)
here=$source_dir/tests/systemd
fail() { echo "systemd stage: $*" >&2; exit 1; }
[[ $# -eq 1 ]] || { echo "usage: stage.sh BUILD_DIR" >&2; exit 2; }
if [[ $(id -u) -ne 0 ]]; then exec sudo -- bash "$0" "$@"; fi

# A poweroff with a healthy relay must take no longer than this.
readonly POWEROFF_LIMIT_SECONDS=30
readonly MACHINE=splink-ci-$$

bash scripts/install-deps.sh systemd-container mmdebstrap
mkdir -p "$1"
build=$(cd "$1" && pwd)

echo "--- the amd64 packages"
bash tests/packaging/deb_smoke.sh --amd64-only "$build/deb"
debs=()
for package in libsplink1 splink-tools splink-sim; do
  deb=$(compgen -G "$build/deb/amd64/${package}_*_amd64.deb" | head -1) ||
    fail "no $package package in $build/deb/amd64"
  debs+=("$deb")
done

work=$(mktemp -d "$build/nspawn.XXXXXX")
root=$work/root
nspawn_pid=
nspawn_state_existed=0
[[ ! -e /run/systemd/nspawn ]] || nspawn_state_existed=1
cleanup() {
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # The container's PID 1 first (nspawn's children): killing nspawn alone
    # would leave the container running, orphaned.
    local child
    for child in $(ps -o pid= --ppid "$nspawn_pid" 2>/dev/null); do
      kill -KILL "$child" 2>/dev/null || true
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$work"
  rm -rf "/run/systemd/nspawn/propagate/$MACHINE" "/run/systemd/nspawn/unix-export/$MACHINE"
  ((nspawn_state_existed)) || rm -rf /run/systemd/nspawn
}
trap cleanup EXIT
# A stage stopped by a signal cleans up too (bash runs the EXIT trap then).
trap 'exit 143' INT TERM

echo "--- the root: mmdebstrap, the packages, the relay's unit"
mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus,procps bookworm \
  "$root" >"$work/mmdebstrap.log" 2>&1 || { tail -20 "$work/mmdebstrap.log"; fail "mmdebstrap failed"; }
mkdir -p "$root/tmp/splink-debs"
cp "${debs[@]}" "$root/tmp/splink-debs/"
chroot "$root" sh -c 'dpkg -i /tmp/splink-debs/*.deb' >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "the packages did not install in the root"; }
rm -rf "$root/tmp/splink-debs"
# The relay service the units order themselves after; Restart brings it
# back after it is killed, as a real relay's unit would.
cat >"$root/etc/systemd/system/sprelayd.service" <<'EOF'
[Unit]
Description=relay service (the splink simulator)

[Service]
ExecStart=/usr/bin/sprelay-sim --nodes 2 --control /run/sprelay-sim
Restart=always
RestartSec=5

[Install]
WantedBy=multi-user.target
EOF
# node exporter's textfile directory, where the services write their metrics.
mkdir -p "$root/var/lib/prometheus/node-exporter" "$root/var/log/journal"
chroot "$root" systemctl enable sprelayd.service splink-heartbeat@0.service \
  splink-eventlog@0.service splink-recover.timer splink-metrics.timer >/dev/null 2>&1
cp "$here/field_day.sh" "$root/root/field_day.sh"

echo "--- boot"
systemd-nspawn --boot --directory="$root" --machine="$MACHINE" --register=no --keep-unit \
  --private-network --console=read-only >"$work/console.log" 2>&1 &
nspawn_pid=$!
pid1=
for _ in $(seq 300); do
  # nspawn's first child only sets up the container; PID 1 inside is the
  # child that runs systemd.
  pid1=$(ps -o pid=,comm= --ppid "$nspawn_pid" 2>/dev/null | awk '$2 == "systemd" { print $1; exit }') || true
  [[ -z $pid1 ]] || break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $pid1 ]]; then
  cat "$work/console.log" >&2
  fail "systemd-nspawn did not boot the container (its output is above)"
fi
inside() { nsenter --target "$pid1" --all -- "$@"; }
# Until PID 1 has its private socket up, systemctl cannot reach it at all.
state=
for _ in $(seq 120); do
  state=$(timeout 120 nsenter --target "$pid1" --all -- systemctl is-system-running --wait \
    2>/dev/null) || true
  [[ -z $state ]] || break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 1
done
[[ $state == running ]] || {
  inside systemctl --failed --no-pager >&2 || true
  tail -30 "$work/console.log" >&2
  fail "the container did not come up (is-system-running: ${state:-no answer})"
}
echo "container up: systemd $(inside systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p') as PID 1 ($pid1 on the host)"

echo "--- field day"
status=0
# In the background, waited for: a signal to the stage then cleans up at
# once instead of after the field day.
inside bash /root/field_day.sh &
wait $! || status=$?

echo "--- poweroff"
started=$(date +%s.%N)
inside systemctl poweroff || true
wait "$nspawn_pid" || true
nspawn_pid=
took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
echo "poweroff took $took s"
awk -v t="$took" -v m="$POWEROFF_LIMIT_SECONDS" 'BEGIN { exit !(t > m) }' && {
  echo "systemd stage: the poweroff took $took s, more than $POWEROFF_LIMIT_SECONDS s" >&2
  status=1
}
journal=$(journalctl --directory="$root/var/log/journal" --no-pager -o short-iso 2>/dev/null)
# Kept for a look after the run: the root goes with the stage.
printf '%s\n' "$journal" >"$build/container-journal.txt"
failed=$(grep -E "splink-[a-z@0-9]+\.(service|timer): Failed with result" <<<"$journal" || true)
if [[ -n $failed ]]; then
  echo "$failed" >&2
  echo "systemd stage: a splink unit failed (journal lines above)" >&2
  status=1
fi
grep -E "splink.*(Stopping|Stopped|Deactivated)|sprelayd" <<<"$journal" | tail -12

((status == 0)) || fail "failed (the container's journal: $build/container-journal.txt)"
echo "systemd stage: passed"
