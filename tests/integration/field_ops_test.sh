#!/usr/bin/env bash
# Field operations against the simulator: each stuck state is first shown
# to stop clients, then `splinkctl status` is checked to tell the truth about
# it and `splinkctl recover` to clear it (or to refuse, where it must). Also
# the services' commands: the heartbeat's notifications on a test
# NOTIFY_SOCKET and `events --syslog` on a test /dev/log.
#
# Usage (inside in_private_namespace.sh, which gives the test its own
# segment and /var/lock/subsys):
#   field_ops_test.sh CASE SPLINKCTL SPRELAY_SIM OPS_CLIENT
# CASE: stale_lock | live_holder | dead_handle | no_segment | heartbeat_notify
#       | eventlog_syslog | zombie_leader | foreign_reader | normal_operation
#       | status_codes
set -euo pipefail

case_name=$1
ctl=$2
sim=$3
ops=$4
python=/usr/bin/python3
work=$(mktemp -d)
sim_pid=
public=  # a copy of the CLI that an unprivileged user can run
background=()

cleanup() {
  local pid
  for pid in "${background[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work" ${public:+"$public"}
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}
note() { echo "--- $*"; }

start_sim() {
  "$sim" --control "$work/sim" --nodes 2 >"$work/sim.out" 2>&1 &
  sim_pid=$!
  local tries=0
  until "$sim" ctl --control "$work/sim" ping >/dev/null 2>&1; do
    ((++tries < 100)) || fail "the simulator did not start: $(cat "$work/sim.out")"
    sleep 0.1
  done
}
sim_ctl() { "$sim" ctl --control "$work/sim" "$@" >/dev/null; }

# A field of `status --json` (a Python expression on `s`), printed as JSON.
# status exits 12 or 5 when it lists a problem: only its output counts here.
status_field() {
  { "$ctl" status --json || true; } | "$python" -c "import json,sys; s=json.load(sys.stdin); print(json.dumps($1))"
}
# Waits up to 10 s until the Python condition on `s` holds.
wait_for_status() {
  local tries=0
  until [ "$(status_field "bool($1)")" = true ]; do
    ((++tries < 100)) || fail "status never showed: $1; last: $("$ctl" status --json)"
    sleep 0.1
  done
}
expect_status() {
  local got
  got=$(status_field "$1")
  [ "$got" = "$2" ] || fail "status: $1 is $got, expected $2"
}
# The Python expression on `r`, the list of JSON lines in file $1.
json_lines() {
  "$python" -c "import json,sys; r=[json.loads(l) for l in open('$1') if l.strip()]; print(json.dumps($2))"
}

lock=/var/lock/subsys/sprelayd
request=(01 02 00 00 00 00 10 01)

# A client that holds the lock: a send to a node whose SP never answers keeps
# polling for the reply, holding the lock, for up to 450 s.
start_lock_holder() {
  sim_ctl silent --node 0 on
  "$ctl" send --node 0 "${request[@]}" >"$work/holder.out" 2>&1 &
  holder=$!
  background+=("$holder")
  wait_for_status "s['lock']['holders'] == [$holder]"
}

case_stale_lock() {
  start_sim
  start_lock_holder
  expect_status "s['lock']['stale']" false
  note "the holder dies with the lock"
  kill -9 "$holder"
  wait "$holder" 2>/dev/null || true
  sim_ctl silent --node 0 off
  [ -e "$lock" ] || fail "the lock file went with its holder"

  note "the fault: every operation of every process fails with its lock code"
  local rc=0
  "$ctl" send --node 1 "${request[@]}" >"$work/send.out" 2>&1 & local sender=$!
  "$ctl" heartbeat --node 1 --duration 1 >"$work/hb.out" 2>&1 & local beater=$!
  background+=("$sender" "$beater")
  # Meanwhile the lock has aged past 10 s with no holder: stale.
  sleep 12
  expect_status "s['lock']['present']" true
  expect_status "s['lock']['holders']" "[]"
  expect_status "s['lock']['stale']" true
  expect_status "s['lock']['age_seconds'] > 10" true
  expect_status "[p['problem'] for p in s['problems'] if p['problem'] == 'stale_lock']" \
    '["stale_lock"]'
  rc=0
  "$ctl" status >"$work/status.txt" || rc=$?
  ((rc == 12)) || fail "status listing a stale lock: exit $rc"
  head -3 "$work/status.txt" | grep -q "fix: splinkctl recover --stale-lock" ||
    fail "the text form does not lead with the stale lock and its fix"
  rc=0
  wait "$sender" || rc=$?
  ((rc == 2)) && grep -q RC_TIMEOUT "$work/send.out" ||
    fail "send during a stale lock: exit $rc, $(cat "$work/send.out")"
  rc=0
  wait "$beater" || rc=$?
  ((rc == 2)) && grep -q RC_TIMEOUT "$work/hb.out" ||
    fail "heartbeat during a stale lock: exit $rc, $(cat "$work/hb.out")"

  note "recover removes it, after its re-check"
  "$ctl" recover --stale-lock --json >"$work/recover.out" || fail "recover: exit $?"
  [ "$(json_lines "$work/recover.out" "r[0]['outcome']")" = '"removed"' ] ||
    fail "recover: $(cat "$work/recover.out")"
  [ ! -e "$lock" ] || fail "the lock file is still there"
  "$ctl" send --node 1 "${request[@]}" >"$work/send2.out" 2>&1 ||
    fail "send after recover: $(cat "$work/send2.out")"
  expect_status "s['lock']['present']" false
}

case_live_holder() {
  start_sim
  start_lock_holder
  local inode rc=0
  inode=$(stat -c %i "$lock")
  note "a lock with a live holder is in use: kept, the holder named, nothing stuck"
  "$ctl" recover --stale-lock --min-age 0 >"$work/recover.out" 2>&1 || rc=$?
  ((rc == 0)) || fail "recover of a held lock: exit $rc, $(cat "$work/recover.out")"
  grep -q "in use by pid $holder" "$work/recover.out" || fail "holder not named: $(cat "$work/recover.out")"
  [ "$(stat -c %i "$lock")" = "$inode" ] || fail "the held lock file was replaced or removed"
  expect_status "s['lock']['holders']" "[$holder]"
  expect_status "s['lock']['stale']" false

  # Without the rights to read root's descriptors the holders are unknown:
  # null, and no removal. Needs a real uid to switch to.
  if grep -qE '^ +0 +0 +4294967295$' /proc/self/uid_map; then
    note "as an unprivileged user: holders unknown, removal refused"
    # The build tree may sit where nobody cannot reach it (a clone in a
    # 0700 directory): the CLI and its library run from a copy nobody can read.
    public=$(mktemp -d /tmp/splink-nobody.XXXXXX)
    chmod 0755 "$public"
    cp "$ctl" "$(ldd "$ctl" | awk '$1 == "libsplink.so.1" {print $3}')" "$public/"
    local as_nobody=(env "LD_LIBRARY_PATH=$public" setpriv --reuid=65534 --regid=65534
      --clear-groups)
    local nobody_ctl=$public/${ctl##*/}
    local lock_json
    lock_json=$({ "${as_nobody[@]}" "$nobody_ctl" status --json || true; } |
      "$python" -c "import json,sys; print(json.dumps(json.load(sys.stdin)['lock']))")
    # Young: status does not look for holders, and never calls it stale.
    "$python" -c "import json,sys; l=json.loads(sys.argv[1]); sys.exit(not (l['present'] and l['holders'] is None and l['stale'] is not True))" \
      "$lock_json" || fail "status as nobody: $lock_json"
    rc=0
    "${as_nobody[@]}" "$nobody_ctl" recover --stale-lock --min-age 0 >"$work/nobody.out" 2>&1 ||
      rc=$?
    rm -rf "$public"
    ((rc == 11)) || fail "recover as nobody: exit $rc, $(cat "$work/nobody.out")"
    [ "$(stat -c %i "$lock")" = "$inode" ] || fail "recover as nobody removed the lock"
  else
    note "skipped the unprivileged part: no real uid to switch to in this user namespace"
  fi
}

case_dead_handle() {
  start_sim
  note "a live owner: a heartbeat on node 0"
  "$ctl" heartbeat --node 0 >"$work/hb.out" 2>&1 &
  local live=$!
  background+=("$live")
  wait_for_status "[h['pid'] for h in s['handles']] == [$live]"
  local live_handle
  live_handle=$(status_field "s['handles'][0]['handle']")

  note "an owner that withdrew its wait and died before the wait saw it"
  "$ops" withdraw-and-die 0 >"$work/dead.out" || true
  local dead_handle dead_pid
  read -r _ dead_handle _ dead_pid <"$work/dead.out"
  expect_status "[(h['handle'], h['pid_alive'], h['withdrawal_pending']) for h in s['handles'] if h['pid'] == $dead_pid]" \
    "[[$dead_handle, false, true]]"
  expect_status "[p['problem'] for p in s['problems']]" '["dead_handles"]'

  note "the fault: a release that leaves the event words lets the next owner inherit the withdrawal"
  "$ops" naive-release "$dead_handle" >/dev/null
  "$ops" first-wait 0 2000 >"$work/first.out"
  grep -q "^handle $dead_handle " "$work/first.out" || fail "first-wait: $(cat "$work/first.out")"
  grep -q "returned RC_DEREGISTERED" "$work/first.out" ||
    fail "the inherited withdrawal did not show: $(cat "$work/first.out")"

  note "the same state again, now released by recover"
  "$ops" withdraw-and-die 0 >"$work/dead.out" || true
  read -r _ dead_handle _ dead_pid <"$work/dead.out"
  "$ctl" recover --dead-handles --dry-run --json >"$work/dry.out" || fail "dry run: exit $?"
  [ "$(json_lines "$work/dry.out" "[l['outcome'] for l in r if l['action'] == 'dead_handle']")" = \
    '["would_release"]' ] || fail "dry run: $(cat "$work/dry.out")"
  expect_status "[h['pid'] for h in s['handles'] if h['handle'] == $dead_handle]" "[$dead_pid]"
  "$ctl" recover --dead-handles --json >"$work/recover.out" || fail "recover: exit $?"
  [ "$(json_lines "$work/recover.out" "[(l['handle'], l['pid'], l['outcome']) for l in r if l['action'] == 'dead_handle']")" = \
    "[[$dead_handle, $dead_pid, \"released\"]]" ] || fail "recover: $(cat "$work/recover.out")"
  expect_status "[(h['handle'], h['pid'], h['pid_alive']) for h in s['handles']]" \
    "[[$live_handle, $live, true]]"
  expect_status "s['problems']" "[]"
  kill -0 "$live" || fail "the live owner's heartbeat ended"

  note "the next owner of the handle number waits undisturbed"
  "$ops" first-wait 0 2000 >"$work/first.out"
  grep -q "^handle $dead_handle " "$work/first.out" || fail "first-wait: $(cat "$work/first.out")"
  grep -q "still waiting after 2000 ms" "$work/first.out" ||
    fail "the next owner's wait ended: $(cat "$work/first.out")"
  "$ctl" -v events --node 0 --timeout 4 --json >"$work/events.out" 2>"$work/events.err" &
  local watcher=$!
  background+=("$watcher")
  wait_for_status "any(h['pid'] == $watcher and h['event_waiting'] for h in s['handles'])"
  sim_ctl event --node 0 05 02 01 00 00 00 0a 0b 0c
  wait "$watcher" || fail "events on the reaped handle number: exit $?, $(cat "$work/events.out")"
  grep -q "handle $dead_handle" "$work/events.err" || fail "events got another handle: $(cat "$work/events.err")"
  [ "$(json_lines "$work/events.out" "[l['kind'] for l in r]")" = '["event", "end"]' ] ||
    fail "events: $(cat "$work/events.out")"
  [ "$(json_lines "$work/events.out" "r[-1]['reason']")" = '"timeout"' ] ||
    fail "events did not run to its timeout: $(cat "$work/events.out")"
}

segment_exists() { ipcs -m | grep -qi '0x000044b4'; }

case_no_segment() {
  segment_exists && fail "a segment exists before the test"
  local rc=0
  "$ctl" status >"$work/out" 2>"$work/err" || rc=$?
  ((rc == 5)) || fail "status without a segment: exit $rc"
  [ ! -s "$work/out" ] || fail "status printed results: $(cat "$work/out")"
  [ "$(cat "$work/err")" = "splinkctl: no relay-service segment: is the relay service running?" ] ||
    fail "status said: $(cat "$work/err")"
  rc=0
  "$ctl" status --json >"$work/out" || rc=$?
  ((rc == 5)) && [ "$(json_lines "$work/out" "r[0]['segment']")" = false ] ||
    fail "status --json without a segment: exit $rc, $(cat "$work/out")"
  "$ctl" recover >"$work/out" || fail "recover without a segment: exit $?"
  segment_exists && fail "status or recover created the segment"

  note "the relay service gone: its pid named as gone"
  start_sim
  "$sim" ctl --control "$work/sim" quit >/dev/null
  wait "$sim_pid" || true
  sim_pid=
  # The simulator removes its segment at exit: status says so again.
  rc=0
  "$ctl" status >/dev/null 2>&1 || rc=$?
  ((rc == 5)) || fail "status after the simulator quit: exit $rc"
}

# Collects datagrams on a Unix socket into a file, one per line with the
# time it came; runs until killed.
start_datagram_listener() {
  local socket=$1 out=$2
  "$python" -u -c "
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print('listening', flush=True)
with open(sys.argv[2], 'a') as out:
    while True:
        data = s.recv(65536).decode(errors='replace').replace('\n', ' | ')
        out.write('%.3f %s\n' % (time.monotonic(), data)); out.flush()
" "$socket" "$out" >"$work/listener.out" &
  background+=($!)
  local tries=0
  until grep -q listening "$work/listener.out" 2>/dev/null; do
    ((++tries < 100)) || fail "the listener did not start"
    sleep 0.05
  done
}
now() { "$python" -c 'import time; print("%.3f" % time.monotonic())'; }
# Messages (file $1) that contain $2 and came after time $3.
count_after() { awk -v t="$3" -v m="$2" '$1 > t && index($0, m) { n++ } END { print n + 0 }' "$1"; }

case_heartbeat_notify() {
  start_sim
  start_datagram_listener "$work/notify.sock" "$work/notify.log"
  note "good beats: READY=1 after the first, WATCHDOG=1 after each, STOPPING=1 at the end"
  NOTIFY_SOCKET=$work/notify.sock "$ctl" heartbeat --node 0 --duration 11 >"$work/hb.out" 2>&1 ||
    fail "heartbeat: exit $?, $(cat "$work/hb.out")"
  if grep -q "built without libsystemd" "$work/hb.out"; then
    # A build without libsystemd-dev (e.g. 32-bit without its i386
    # package) says so and sends nothing.
    [ ! -s "$work/notify.log" ] || fail "notified without libsystemd: $(cat "$work/notify.log")"
    note "built without libsystemd: it says so and sends nothing"
    return
  fi
  local first
  first=$(head -1 "$work/notify.log")
  [[ $first == *READY=1* ]] || fail "the first message is not READY=1: $(cat "$work/notify.log")"
  local dogs
  dogs=$(count_after "$work/notify.log" WATCHDOG=1 0)
  # Beats at 0, 5 and 10 s (the first with READY=1); the one at 10 s may
  # still be in flight when --duration ends the run at 11 s.
  ((dogs >= 2 && dogs <= 3)) || fail "$dogs watchdog messages: $(cat "$work/notify.log")"
  [[ $(tail -1 "$work/notify.log") == *STOPPING=1* ]] || fail "no STOPPING=1 at the end"

  note "a hung beat within the library's bounds: ticks, each told in the journal"
  : >"$work/notify.log"
  NOTIFY_SOCKET=$work/notify.sock "$ctl" heartbeat --node 0 >"$work/hb2.out" 2>&1 &
  local beater=$!
  background+=("$beater")
  local tries=0
  until grep -q READY=1 "$work/notify.log"; do
    ((++tries < 100)) || fail "no READY=1: $(cat "$work/hb2.out")"
    sleep 0.1
  done
  sim_ctl silent --node 0 on
  local silenced
  silenced=$(now)
  sleep 8
  # The beat due 5 s after the last one hangs; from 6 s without a beat the
  # tool ticks once every 5 s (until the longest a beat may take), and says so.
  dogs=$(count_after "$work/notify.log" WATCHDOG=1 "$(awk -v t="$silenced" 'BEGIN { print t + 1 }')")
  ((dogs >= 1)) || fail "no watchdog ticks while a beat is within bounds: $(cat "$work/notify.log")"
  grep -q "no beat confirmed for" "$work/hb2.out" || fail "no journal line: $(cat "$work/hb2.out")"
  grep -q "STATUS=no beat confirmed for" "$work/notify.log" || fail "no STATUS= line"
  kill -0 "$beater" || fail "the hung heartbeat ended by itself"
}

case_eventlog_syslog() {
  # A /dev/log of the test's own, on an overlay over /dev in this private
  # mount namespace, so nothing of the host's /dev changes.
  mkdir "$work/dev-upper" "$work/dev-work"
  mount -t overlay splink-dev -o "lowerdir=/dev,upperdir=$work/dev-upper,workdir=$work/dev-work" /dev
  start_datagram_listener /dev/log "$work/syslog"
  start_sim
  "$ctl" events --node 0 --syslog >"$work/events.out" 2>&1 &
  local watcher=$!
  background+=("$watcher")
  wait_for_status "any(h['pid'] == $watcher and h['event_waiting'] for h in s['handles'])"
  sim_ctl event --node 0 05 02 01 00 00 00 0a 0b 0c
  sim_ctl reset-event --node 0 --code 7
  # A ring event whose header claims 265 bytes: the library refuses it.
  sim_ctl event --node 0 05 00 03 01 00 00 01 02 03
  sim_ctl event --node 0 06 01 00 00 00 00 4a
  local tries=0
  until grep -q "command 4a" "$work/syslog"; do
    ((++tries < 150)) || fail "not all events logged: $(cat "$work/syslog") $(cat "$work/events.out")"
    sleep 0.1
  done
  kill -TERM "$watcher"
  wait "$watcher" || fail "events --syslog: exit $?, $(cat "$work/events.out")"
  # <30>: facility daemon (3), LOG_INFO (6); <28>: LOG_WARNING (4).
  grep -qE '^[0-9.]+ <30>.*splinkctl\[[0-9]+\]: node 0 event type 0x05 command 0a0b data 0c$' \
    "$work/syslog" || fail "the event line: $(cat "$work/syslog")"
  grep -qE '^[0-9.]+ <28>.*: node 0 RESET event code 0x07 type 0x05 command 050210 data 07$' \
    "$work/syslog" || fail "the reset line: $(cat "$work/syslog")"
  grep -qE '^[0-9.]+ <28>.*: node 0 a malformed event .* was dropped' "$work/syslog" ||
    fail "the malformed event: $(cat "$work/syslog")"
  grep -qE '^[0-9.]+ <30>.*: node 0 event type 0x06 command 4a data -$' "$work/syslog" ||
    fail "the event after the malformed one: $(cat "$work/syslog")"
}

# A real uid to switch to in this user namespace (65534 mapped).
have_nobody() { grep -qE '^ +0 +0 +4294967295$' /proc/self/uid_map; }

case_zombie_leader() {
  note "a worker thread takes the lock, then the leader exits: /proc/PID/fd is empty"
  "$ops" thread-lock 20 >"$work/thread.out" 2>&1 &
  local client=$!
  background+=("$client")
  local tries=0
  until grep -q "^locked pid" "$work/thread.out"; do
    ((++tries < 100)) || fail "thread-lock: $(cat "$work/thread.out")"
    sleep 0.05
  done
  tries=0
  until grep -q '^State:.*zombie' "/proc/$client/status" 2>/dev/null; do
    ((++tries < 100)) || fail "the leader did not exit"
    sleep 0.05
  done
  [ -z "$(ls "/proc/$client/fd")" ] || fail "the zombie leader still lists descriptors"
  local inode rc=0
  inode=$(stat -c %i "$lock")
  "$ctl" recover --stale-lock --min-age 0 >"$work/recover.out" 2>&1 || rc=$?
  [ -e "$lock" ] && [ "$(stat -c %i "$lock")" = "$inode" ] ||
    fail "recover removed a lock a live thread holds: $(cat "$work/recover.out")"
  ((rc == 0)) && grep -q "in use by pid $client" "$work/recover.out" ||
    fail "recover: exit $rc, $(cat "$work/recover.out")"
  "$ctl" recover --min-age 0 >"$work/recover2.out" 2>&1 || fail "plain recover: exit $?"
  [ "$(stat -c %i "$lock")" = "$inode" ] || fail "plain recover removed the held lock"
}

case_foreign_reader() {
  have_nobody || {
    note "skipped: no real uid to switch to in this user namespace"
    return
  }
  note "a stale lock, opened read-only by an unprivileged user"
  : >"$lock"
  chmod 0644 "$lock"
  setpriv --reuid=65534 --regid=65534 --clear-groups bash -c 'exec sleep 60 <"$0"' "$lock" &
  local reader=$!
  background+=("$reader")
  local tries=0
  until [[ "$(readlink "/proc/$reader/fd/0" 2>/dev/null)" == */sprelayd ]]; do
    ((++tries < 100)) || fail "the reader did not open the lock file"
    sleep 0.05
  done
  expect_status "s['lock']['present']" true
  local rc=0
  "$ctl" recover --stale-lock --min-age 0 --json >"$work/recover.out" || rc=$?
  ((rc == 0)) || fail "recover with a foreign reader: exit $rc, $(cat "$work/recover.out")"
  [ "$(json_lines "$work/recover.out" "[l['pids'] for l in r if l['action'] == 'foreign_readers']")" = \
    "[[$reader]]" ] || fail "the reader is not reported: $(cat "$work/recover.out")"
  [ "$(json_lines "$work/recover.out" "[l['outcome'] for l in r if l['action'] == 'stale_lock']")" = \
    '["removed"]' ] || fail "recover: $(cat "$work/recover.out")"
  [ ! -e "$lock" ] || fail "the stale lock is still there"
}

case_normal_operation() {
  start_sim
  note "a live exchange holds the lock: plain recover says nothing stuck at once"
  start_lock_holder
  local rc=0 start end
  start=$(now)
  "$ctl" recover >"$work/recover.out" 2>&1 || rc=$?
  end=$(now)
  ((rc == 0)) || fail "recover during an exchange: exit $rc, $(cat "$work/recover.out")"
  grep -q "nothing stuck remains" "$work/recover.out" || fail "recover: $(cat "$work/recover.out")"
  # Far below the library's 44-s lock wait: recover did not wait for the lock.
  awk -v s="$start" -v e="$end" 'BEGIN { exit !(e - s < 20) }' ||
    fail "recover waited $start..$end for a lock it does not need"
  kill -9 "$holder"
  wait "$holder" 2>/dev/null || true
  sim_ctl silent --node 0 off
  rm -f "$lock"

  note "a young lock that no process holds: too young to judge, exit 0 at once"
  : >"$lock"
  rc=0
  start=$(now)
  "$ctl" recover >"$work/young.out" 2>&1 || rc=$?
  end=$(now)
  ((rc == 0)) || fail "recover with a young lock: exit $rc, $(cat "$work/young.out")"
  grep -q "too young to judge" "$work/young.out" || fail "recover: $(cat "$work/young.out")"
  awk -v s="$start" -v e="$end" 'BEGIN { exit !(e - s < 20) }' ||
    fail "recover waited $start..$end for a young lock"
  [ -e "$lock" ] || fail "a young lock was removed"
}

case_status_codes() {
  local rc=0
  note "a segment no relay service filled: one problem, no handles, exit 5"
  "$ops" create-segment >/dev/null || fail "create-segment"
  "$ctl" status --json >"$work/zero.json" || rc=$?
  ((rc == 5)) || fail "status on a zero-filled segment: exit $rc"
  [ "$(json_lines "$work/zero.json" "([p['problem'] for p in r[0]['problems']], r[0]['handles'])")" = \
    '[["segment_not_filled"], []]' ] || fail "status: $(cat "$work/zero.json")"
  ipcrm -M 0x44b4

  start_sim
  rc=0
  "$ctl" status >"$work/ok.txt" || rc=$?
  ((rc == 0)) || fail "status of a healthy relay service: exit $rc, $(cat "$work/ok.txt")"
  [ "$(status_field "(s['attachers']['count'], s['attachers']['named'])")" = "[1, [$sim_pid]]" ] ||
    fail "attachers: $("$ctl" status --json)"

  note "a young lock is no problem; a dead owner's handle is: exit 12"
  : >"$lock"
  rc=0
  "$ctl" status >/dev/null || rc=$?
  ((rc == 0)) || fail "status with a young lock: exit $rc"
  rm -f "$lock"
  "$ops" withdraw-and-die 0 >"$work/dead.out" || true
  rc=0
  "$ctl" status >"$work/dead.txt" || rc=$?
  ((rc == 12)) || fail "status with a dead handle: exit $rc, $(cat "$work/dead.txt")"
}

"case_$case_name"
echo "PASS ($case_name)"
