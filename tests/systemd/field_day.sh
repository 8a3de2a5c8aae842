#!/usr/bin/env bash
# A field day for the splink units, run by stage.sh inside the container it
# boots (systemd as PID 1, the simulator as sprelayd.service, the packages
# installed): the steady state with events posted, the services' write
# access as it is in force, the beats the relay answered against those the
# heartbeat confirmed, a relay restart, the relay killed during an exchange,
# a stale lock left at whatever second it happens to be, and a stop of each
# service during a library wait. Prints one line per check and exits 1 if
# any failed.
set -uo pipefail

readonly LOCK=/run/lock/subsys/sprelayd
readonly METRICS_DIR=/var/lib/prometheus/node-exporter
readonly HEARTBEAT=splink-heartbeat@0.service
readonly EVENTLOG=splink-eventlog@0.service
# The heartbeat exchange (2 3 0 0 0 0 4 3 6), a request every node answers.
readonly REQUEST="02 03 00 00 00 00 04 03 06"
failures=0

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
# Runs the command every half second until it succeeds, for up to SECONDS.
eventually() {
  local seconds=$1 end
  shift
  end=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.5
  done
}
ctl() { sprelay-sim ctl --control /run/sprelay-sim "$@" >/dev/null; }
active() { [[ $(systemctl is-active "$1") == active ]]; }
both_active() { active "$HEARTBEAT" && active "$EVENTLOG"; }
restarts() { systemctl show -p NRestarts --value "$1"; }
main_pid() { systemctl show -p MainPID --value "$1"; }
stat_of() { sprelay-sim ctl --control /run/sprelay-sim stats | sed -n "s/.*\"$1\":\[\([0-9]*\).*/\1/p"; }
# The journal since a cursor, of the splink units and their processes.
journal_since() { journalctl --no-pager --since="$1" -o cat SYSLOG_IDENTIFIER=splinkctl 2>/dev/null; }
# A mark for journal_since: now, to the second (a line of the same second
# before it counts too; the checks look for lines unique to their step).
cursor() { date '+%Y-%m-%d %H:%M:%S'; }
no_lock() { [[ ! -e $LOCK ]]; }
lock_present() { [[ -e $LOCK ]]; }
send_works() { splinkctl send --node 0 "$REQUEST" >/dev/null 2>&1; }
metric() { sed -n "s/^$2 \([0-9.]*\)$/\1/p" "$METRICS_DIR/$1" 2>/dev/null | head -1; }
# Some handle's event wait is armed (the event log has registered).
event_wait_armed() { splinkctl --json status 2>/dev/null | grep -Eq '"event_waiting":(true|1)'; }
failed_units() { systemctl list-units --failed --plain --no-legend 'splink*' | grep -c . ; }

# Whether PATH is writable for the process PID, as the unit's sandbox has it.
writable_for() {
  nsenter --target "$1" --mount -- sh -c \
    "touch '$2/.splink-probe' 2>/dev/null && rm -f '$2/.splink-probe'"
}
check_write_access() {
  local unit=$1 pid
  pid=$(main_pid "$unit")
  check "$unit may write the lock directory" writable_for "$pid" /run/lock/subsys
  check "$unit may write the metrics directory" writable_for "$pid" "$METRICS_DIR"
  local path
  for path in /run /run/lock /etc /var /usr; do
    check "$unit may not write $path" eval "! writable_for $pid $path"
  done
}

steady_state() {
  check "both services are up" eventually 60 both_active
  check "the event log waits for events" eventually 60 event_wait_armed
  check_write_access "$HEARTBEAT"
  check_write_access "$EVENTLOG"
  # Type, CommandLength 2, DataLength 0, two header bytes, the command.
  local mark events=("41 02 00 00 00 00 a1 b1" "42 02 00 00 00 00 a2 b2" "43 02 00 00 00 00 a3 b3")
  local event
  mark=$(cursor)
  for event in "${events[@]}"; do ctl event --node 0 $event; done
  sleep 5
  for event in a1b1 a2b2 a3b3; do
    check "event $event is in the journal once" logged_once "$mark" "$event"
  done
}

# Whether the journal since MARK holds the event with command bytes HEX
# (four digits) exactly once, in either of the CLI's notations.
logged_once() {
  local spaced=${2:0:2}' '${2:2:2} count
  count=$(journal_since "$1" | grep -c -e "$2" -e "$spaced")
  [[ $count -eq 1 ]] || { echo "  $2: $count line(s):" >&2; journal_since "$1" | grep -e "$2" -e "$spaced" >&2; }
  [[ $count -eq 1 ]]
}

# Every beat the relay answered is confirmed: a fresh heartbeat run, stopped
# after a minute, against the simulator's count of heartbeat requests.
beats_confirmed() {
  systemctl stop "$HEARTBEAT"
  local before after confirmed
  before=$(stat_of heartbeats)
  systemctl start "$HEARTBEAT"
  sleep 60
  systemctl stop "$HEARTBEAT"
  after=$(stat_of heartbeats)
  confirmed=$(metric splink-heartbeat-0.prom 'splink_heartbeat_beats_total{node="0",result="ok"}')
  echo "relay answered $((after - before)) beats; the heartbeat confirmed ${confirmed:-none}"
  same() { [[ -n $confirmed && $((after - before)) -eq ${confirmed%.*} ]]; }
  check "every beat the relay answered was confirmed" same
  systemctl start "$HEARTBEAT"
  check "the heartbeat is up again" eventually 30 active "$HEARTBEAT"
}

relay_restart() {
  systemctl restart sprelayd.service
  check "after a relay restart both services are up" eventually 90 both_active
  check "after a relay restart node 0 answers" eventually 60 send_works
}

# The relay killed while the heartbeat's exchange waits for its reply; it
# comes back (Restart=) and the node must be usable within a minute of that.
relay_killed_in_exchange() {
  ctl silent --node 0 on
  check "a beat is waiting for its reply" eventually 20 lock_present
  systemctl kill --signal=KILL sprelayd.service
  check "the relay is back" eventually 30 active sprelayd.service
  check "node 0 is usable within a minute" eventually 60 send_works
  check "both services are up" eventually 90 both_active
  check "the event log waits for events again" eventually 90 event_wait_armed
  local mark
  mark=$(cursor)
  ctl event --node 0 44 02 00 00 00 00 a4 b4
  sleep 5
  check "an event posted after the relay came back is logged once" logged_once "$mark" a4b4
}

# A lock file left with no holder, at whatever second of recover's period
# it happens to be: recover removes it before any client gives up on it.
stale_lock() {
  local mark heartbeat_restarts eventlog_restarts
  heartbeat_restarts=$(restarts "$HEARTBEAT")
  eventlog_restarts=$(restarts "$EVENTLOG")
  mark=$(cursor)
  : >"$LOCK"
  check "recover removes the stale lock" eventually 45 no_lock
  sleep 10
  check "no splink unit failed" eval '[[ $(failed_units) -eq 0 ]]'
  check "the heartbeat was not restarted" eval '[[ $(restarts "$HEARTBEAT") == "$heartbeat_restarts" ]]'
  check "the event log was not restarted" eval '[[ $(restarts "$EVENTLOG") == "$eventlog_restarts" ]]'
  check "no client call failed on the lock" eval '! journal_since "$mark" | grep -q "RC_TIMEOUT\|RC_HB_FAILED"'
}

# A stop while the service's open waits for a lock nobody releases: the stop
# is a success, not a failure.
stop_in_lock_wait() {
  local unit=$1
  : >"$LOCK"
  systemctl restart --no-block "$unit"
  sleep 3
  systemctl stop "$unit"
  check "$unit stopped during its lock wait ends as a success" \
    eval '[[ $(systemctl show -p Result --value "$unit") == success ]]'
  rm -f "$LOCK"
  systemctl reset-failed "$unit" 2>/dev/null
  systemctl start "$unit"
  check "$unit is up again" eventually 60 active "$unit"
}

steady_state
beats_confirmed
relay_restart
relay_killed_in_exchange
stale_lock
stop_in_lock_wait "$EVENTLOG"
stop_in_lock_wait "$HEARTBEAT"
check "no splink unit is failed" eval '[[ $(failed_units) -eq 0 ]]'
echo "field day: $failures check(s) failed"
((failures == 0))
