#!/usr/bin/env bash
# Runs one example program against the relay-service simulator and checks
# what it prints and how it ends. Run it inside
# tests/integration/in_private_namespace.sh: it works on the real segment key
# and /var/lock/subsys.
#
# Usage: run_example.sh SCENARIO LAUNCHER PROGRAM [HELPER]
#   LAUNCHER is tests/support's splink-test-sim, the tests' one way to start,
#   drive and stop the simulator (it runs this build's sprelay-sim).
#   send_command          PROGRAM is send_command: replies and failures
#   events_and_heartbeat  PROGRAM is events_and_heartbeat: events, beats, SIGINT
#   early_stop            PROGRAM is events_and_heartbeat: a stop signal that
#                         comes before the workers have registered
#   reused_handle         PROGRAM is events_and_heartbeat, HELPER is
#                         leave_stale_handle: a handle number taken over with
#                         an unreported withdrawal and a failed heartbeat's mark
#   python_session        PROGRAM is node_session.py, run with /usr/bin/python3
#                         (SPLINK_LIBRARY names the library): reply, filtered
#                         events, beats, SIGINT, a count, a refused node, a
#                         usage error, and the wait said when no relay runs
#   no_relay              PROGRAM is send_command, HELPER events_and_heartbeat:
#                         with no relay service, each says that it waits; a
#                         usage error of events_and_heartbeat
set -euo pipefail

scenario=$1
launcher=$2
program=$3
helper=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
# The lock file's path as the public header states it.
lock_file=$(sed -n 's/^#define SPLINK_LOCK_PATH "\(.*\)"$/\1/p' "$here/../include/splink.h")
[[ -n $lock_file ]] || { echo "no SPLINK_LOCK_PATH in include/splink.h"; exit 1; }
work=$(mktemp -d /tmp/splink-example.XXXXXX)
launcher_pid=
program_pid=

# The launcher stops the simulator at the end of its input.
stop_simulator() {
  [[ -n $launcher_pid ]] || return 0
  local to_launcher=${SIM[1]}
  exec {to_launcher}>&-
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=
}

cleanup() {
  if [[ -n $program_pid ]]; then kill -KILL "$program_pid" 2>/dev/null || true; fi
  stop_simulator
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($scenario): $*"
  for log in "$work"/*.out "$work"/*.err "$work"/sim.log; do
    [[ -s $log ]] && { echo "--- $log"; tail -n 40 "$log"; }
  done
  exit 1
}

# Polls for an extended regular expression in a file; 1 after the time-out.
wait_for() {
  local pattern=$1 file=$2 seconds=$3 tries
  for ((tries = seconds * 10; tries > 0; --tries)); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The simulator through the launcher, served on a coprocess: its ready line
# first, then one JSON line per command. The simulator's log (-v) and the
# launcher's own messages go to sim.log.
start_simulator() {
  coproc SIM { exec "$launcher" --nodes 2 -v "$@" 2>"$work/sim.log"; }
  launcher_pid=$SIM_PID
  local ready=
  read -r -t 15 ready <&"${SIM[0]}" || true
  [[ $ready == "splink-test-sim ready "* ]] || fail "the simulator did not start: '$ready'"
}

ctl() {
  local answer=
  echo "ctl $*" >&"${SIM[1]}"
  read -r -t 20 answer <&"${SIM[0]}" || true
  [[ $answer == '{"ok":true'* ]] || fail "ctl $*: ${answer:-no answer}"
}

# Waits up to `seconds` for the program started in the background to end;
# sets `status` to its exit status.
wait_for_exit() {
  local seconds=$1 tries
  for ((tries = seconds * 10; tries > 0; --tries)); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$program_pid" 2>/dev/null && fail "still running ${seconds} s after the signal"
  status=0
  wait "$program_pid" || status=$?
  program_pid=
}

expect_no_lock_file() {
  [[ ! -e $lock_file ]] || fail "lock file left behind"
}

# --- send_command -----------------------------------------------------------

long_data=$(printf 'ab%.0s' $(seq 300)) # DataLength 300: 2c 01 little-endian
# name | arguments | exit status | line expected on stdout, or on stderr for failures
send_cases=(
  "default message echoed||0|^reply: 01 02 00 00 00 00 10 01$"
  "command and data echoed|0 01 2040 0708|0|^reply: 01 02 02 00 00 00 20 40 07 08$"
  "data length above 255|0 01 10 $long_data|0|^reply: 01 01 2c 01 00 00 10( ab){300}$"
  "canned reply of node 1|1 01 30|0|^reply: 05 02 04 00 00 00 30 01 76 31 2e 32$"
  "node the library refuses|16|2|OpenSPDriverNode: RC_OPEN_FAILED"
  "exchange the SP keeps failing|0 01 1001|2|SystemDataIO: RC_TIMEOUT"
  "malformed hex|0 01 1g|1|^usage:"
  "a node that is no number|x|1|^usage:"
)

run_send_command() {
  cat >"$work/responses.json" <<'EOF'
{"replies": [{"node": 1, "command": "30", "reply": "05 02 04 00 00 00 30 01 76 31 2e 32"}]}
EOF
  # The failing case makes the library declare a reset; the simulator ends it.
  start_simulator --responses "$work/responses.json" --reset-autoclear-ms 100
  local entry name args expected_status pattern status
  for entry in "${send_cases[@]}"; do
    IFS='|' read -r name args expected_status pattern <<<"$entry"
    [[ $name == "exchange the SP keeps failing" ]] && ctl fail --node 0 --status 3 --count all
    status=0
    # shellcheck disable=SC2086 # the arguments are split on purpose
    "$program" $args >"$work/case.out" 2>"$work/case.err" || status=$?
    ctl clear --node 0
    ((status == expected_status)) || fail "$name: exit status $status, expected $expected_status"
    if ((status == 0)); then
      grep -Eq -- "$pattern" "$work/case.out" || fail "$name: no line matching '$pattern'"
      [[ ! -s $work/case.err ]] || fail "$name: unexpected standard error"
    else
      grep -Eq -- "$pattern" "$work/case.err" || fail "$name: no error matching '$pattern'"
    fi
    expect_no_lock_file
    echo "ok: $name"
  done
  # Every opened handle was closed again, also after the failed exchange.
  "$program" >"$work/case.out" 2>&1 || fail "a last exchange failed"
  grep -q '^node 0, handle 1$' "$work/case.out" || fail "handle 1 was not given back"
  echo "ok: every handle closed"
}

# --- events_and_heartbeat -----------------------------------------------------

first_event="05 03 00 00 00 00 0a 0b 0c"
second_event="02 01 02 00 00 00 41 13 37"

start_program() {
  "$program" >"$work/program.out" 2>"$work/program.err" &
  program_pid=$!
}

# An event posted before the worker's first registration is not delivered,
# and the program cannot tell when that registration is in effect: the first
# event is posted again until it shows up.
post_until_delivered() {
  local tries
  for ((tries = 40; tries > 0; --tries)); do
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended early"
    ctl event --node 0 "$1"
    wait_for "^event: $1$" "$work/program.out" 1 && return 0
  done
  fail "event $1 never printed"
}

heartbeats() { grep -c 'heartbeat node=0' "$work/sim.log" || true; }

# Whether signal `number` is set in the mask on line `field` of
# /proc/PID/status (SigIgn, SigCgt: hexadecimal, bit number-1).
signal_in_mask() {
  local field=$1 number=$2 mask
  mask=$(sed -n "s/^$field:[[:space:]]*//p" "/proc/$program_pid/status")
  [[ -n $mask ]] || fail "no $field for the program"
  (((16#$mask >> (number - 1)) & 1))
}

# The SIGUSR1 an exchange aimed at the program through a forged ServicePid
# would send: a handler takes it and the program runs on. Not SIG_IGN, which
# every program it started would inherit.
expect_to_survive_sigusr1() {
  local usr1
  usr1=$(kill -l USR1)
  signal_in_mask SigCgt "$usr1" || fail "no handler for SIGUSR1"
  ! signal_in_mask SigIgn "$usr1" || fail "SIGUSR1 ignored, which exec passes on"
  kill -USR1 "$program_pid"
  sleep 0.3
  kill -0 "$program_pid" 2>/dev/null || fail "SIGUSR1 ended the program"
  echo "ok: SIGUSR1 taken by a handler"
}

wait_for_heartbeats() {
  local count=$1 tries
  for ((tries = 150; tries > 0 && $(heartbeats) < count; --tries)); do sleep 0.1; done
  (($(heartbeats) >= count)) || fail "fewer than $count heartbeats in 15 s"
}

# A clean stop: exit status 0, both workers stopped as asked, handle closed.
expect_clean_stop() {
  local signal=$1
  ((status == 0)) || fail "exit status $status after $signal"
  grep -q "^$signal: stopping$" "$work/program.out" || fail "$signal not taken"
  grep -q '^events: stopped (RC_\(DEREGISTERED\|SUCCESS\))$' "$work/program.out" ||
    fail "the event worker did not stop cleanly"
  grep -q '^heartbeat: stopped (RC_SUCCESS)$' "$work/program.out" ||
    fail "the heartbeat did not stop cleanly"
  grep -q '^closed$' "$work/program.out" || fail "the handle was not closed"
  [[ ! -s $work/program.err ]] || fail "unexpected standard error"
  expect_no_lock_file
}

run_events_and_heartbeat() {
  start_simulator
  start_program
  wait_for '^node 0, handle [0-9]+$' "$work/program.out" 10 || fail "the node was not opened"
  post_until_delivered "$first_event"
  ctl event --node 0 "$second_event"
  wait_for "^event: $second_event$" "$work/program.out" 10 || fail "second event not printed"
  echo "ok: both events printed"
  # The first beat goes out at once, the next 5 s later.
  wait_for_heartbeats 2
  echo "ok: heartbeat running"
  expect_to_survive_sigusr1
  kill -INT "$program_pid"
  wait_for_exit 15
  expect_clean_stop SIGINT
  (($(grep -c "^event: $second_event$" "$work/program.out") == 1)) ||
    fail "second event printed more than once"
  [[ $(grep '^event: ' "$work/program.out" | tail -n 1) == "event: $second_event" ]] ||
    fail "the events came out of order"
  echo "ok: stopped cleanly on SIGINT"
}

# The signal is sent while the open waits for the lock file (held here), so
# it is pending when the workers start; or just as they start.
run_early_stop() {
  start_simulator
  : >"$lock_file"
  start_program
  wait_for '^opening node 0$' "$work/program.out" 10 || fail "the program did not start"
  kill -INT "$program_pid"
  sleep 0.2
  rm -f "$lock_file"
  wait_for_exit 20
  expect_clean_stop SIGINT
  echo "ok: SIGINT while opening"

  start_program
  wait_for '^node 0, handle [0-9]+$' "$work/program.out" 10 || fail "the node was not opened"
  kill -TERM "$program_pid"
  wait_for_exit 15
  expect_clean_stop SIGTERM
  echo "ok: SIGTERM as the workers start"
}

# The earlier owner of handle 1 leaves it registered for events, withdrawn
# but never told, and with its failed heartbeat's mark set.
run_reused_handle() {
  start_simulator
  ctl reset-event --node 0 --code 7
  ctl reply-status --node 0 --value 1 --count 1
  "$helper" >"$work/helper.out" 2>&1 || fail "the helper did not leave the handle as planned"
  grep -q '^left handle 1 behind$' "$work/helper.out" || fail "the helper did not use handle 1"
  local beats_before
  beats_before=$(heartbeats)
  start_program
  wait_for '^node 0, handle 1$' "$work/program.out" 10 || fail "handle 1 was not taken over"
  wait_for '^a withdrawal left by an earlier owner' "$work/program.out" 10 ||
    fail "the stale withdrawal was not reported"
  # The C++ layer clears the stale heartbeat mark itself: the beats below
  # show that it was cleared.
  post_until_delivered "$first_event"
  wait_for_heartbeats $((beats_before + 1))
  echo "ok: events and heartbeat run on the taken-over handle"
  kill -INT "$program_pid"
  wait_for_exit 15
  expect_clean_stop SIGINT
  echo "ok: stopped cleanly on SIGINT"
}

# --- node_session.py -----------------------------------------------------------

start_python() {
  /usr/bin/python3 "$program" "$@" >"$work/program.out" 2>"$work/program.err" &
  program_pid=$!
}

run_python_session() {
  cat >"$work/responses.json" <<'EOF'
{"replies": [{"node": 0, "command": "30", "reply": "05 02 04 00 00 00 30 01 76 31 2e 32"}]}
EOF
  export PYTHONDONTWRITEBYTECODE=1
  expect_to_say_it_waits node_session /usr/bin/python3 "$program"
  start_simulator --responses "$work/responses.json"
  start_python --node 0 --filter 4242 01 30
  wait_for '^events: waiting$' "$work/program.out" 15 || fail "the program did not start"
  grep -q '^nodes: 2$' "$work/program.out" || fail "no node count"
  grep -q '^reply: 05 02 04 00 00 00 30 01 76 31 2e 32$' "$work/program.out" || fail "no canned reply"
  post_until_delivered "$first_event"
  ctl event --node 0 "05 02 00 00 00 00 42 42" # passed over by the filter
  ctl event --node 0 "$second_event"
  wait_for "^event: $second_event$" "$work/program.out" 10 || fail "second event not printed"
  ! grep -q '^event: 05 02 00 00 00 00 42 42$' "$work/program.out" || fail "a filtered event was printed"
  wait_for_heartbeats 1
  echo "ok: reply, events and heartbeat"
  expect_to_survive_sigusr1
  kill -INT "$program_pid"
  wait_for_exit 15
  ((status == 0)) || fail "exit status $status after SIGINT"
  local line
  for line in 'SIGINT: stopping' 'events: stopped' 'heartbeat: stopped' 'closed'; do
    grep -q "^$line$" "$work/program.out" || fail "no line '$line'"
  done
  [[ ! -s $work/program.err ]] || fail "unexpected standard error"
  expect_no_lock_file
  echo "ok: stopped cleanly on SIGINT"

  start_python --count 1 --timeout 60
  wait_for '^events: waiting$' "$work/program.out" 15 || fail "the second run did not start"
  post_until_delivered "$first_event"
  wait_for_exit 15
  ((status == 0)) || fail "exit status $status after one event"
  grep -q '^closed$' "$work/program.out" || fail "not closed after one event"
  echo "ok: ended by itself after --count 1"

  status=0
  /usr/bin/python3 "$program" --node 16 >"$work/case.out" 2>"$work/case.err" || status=$?
  ((status == 2)) || fail "a refused node: exit status $status"
  grep -q '^node_session: OpenSPDriverNode: RC_OPEN_FAILED' "$work/case.err" || fail "no error message"
  echo "ok: a refused node"

  status=0
  /usr/bin/python3 "$program" --count many >"$work/case.out" 2>"$work/case.err" || status=$?
  ((status == 1)) || fail "a usage error: exit status $status"
  grep -q '^usage:' "$work/case.err" || fail "no usage line"
  echo "ok: a usage error"
}

# --- no relay service -----------------------------------------------------------

# Starts a program with no relay service: within seconds it says on standard
# error that it waits for one, and for how long, though the open goes on
# waiting (45 s) silently.
expect_to_say_it_waits() {
  local name=$1
  shift
  "$@" >"$work/waiting.out" 2>"$work/waiting.err" &
  program_pid=$!
  wait_for "^$name: no relay service ready \\(no SP node\\): waiting up to 45 s$" \
    "$work/waiting.err" 10 || fail "$name did not say that it waits"
  kill -0 "$program_pid" 2>/dev/null || fail "$name ended instead of waiting"
  kill -KILL "$program_pid"
  wait "$program_pid" 2>/dev/null || true
  program_pid=
  echo "ok: $name says that it waits"
}

run_no_relay() {
  expect_to_say_it_waits send_command "$program"
  [[ ! -s $work/waiting.out ]] || fail "send_command printed before its open"
  expect_to_say_it_waits events_and_heartbeat "$helper"
  status=0
  "$helper" 0 1 >"$work/case.out" 2>"$work/case.err" || status=$?
  ((status == 1)) || fail "events_and_heartbeat, a usage error: exit status $status"
  grep -q '^usage:' "$work/case.err" || fail "no usage line"
  echo "ok: events_and_heartbeat's usage error"
}

case $scenario in
  send_command) run_send_command ;;
  events_and_heartbeat) run_events_and_heartbeat ;;
  early_stop) run_early_stop ;;
  reused_handle) run_reused_handle ;;
  python_session) run_python_session ;;
  no_relay) run_no_relay ;;
  *) fail "unknown scenario" ;;
esac
