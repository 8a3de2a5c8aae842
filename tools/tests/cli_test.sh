#!/usr/bin/env bash
# splinkctl and sprelay-sim as a newcomer meets them, end to end: what the
# pre-check says, --wait-limit, progress lines, nodes' health, refused
# messages, exit statuses, JSON errors, escaping. Runs only inside a private
# namespace (tests/integration/in_private_namespace.sh): it creates the
# relay service's segment and lock file.
#
# Usage: cli_test.sh SPLINKCTL SPRELAY_SIM
set -uo pipefail
ctl_bin=$1
sim_bin=$2
[[ ${SPLINK_PRIVATE_NAMESPACE:-} == 1 ]] || {
  echo "cli_test.sh: run me through in_private_namespace.sh" >&2
  exit 2
}

work=$(mktemp -d)
control=$work/control
lock=/var/lock/subsys/sprelayd
failures=0
sim_pid=

cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run NAME COMMAND...: runs it, keeping its status, stdout and stderr.
run() {
  local name=$1
  shift
  current=$name
  "$@" >"$work/out" 2>"$work/err"
  status=$?
}
expect_status() {
  ((status == $1)) || fail "$current: exit status $status, expected $1; stderr: $(cat "$work/err")"
}
expect_out() { grep -qF -- "$1" "$work/out" || fail "$current: stdout lacks '$1': $(cat "$work/out")"; }
expect_err() { grep -qF -- "$1" "$work/err" || fail "$current: stderr lacks '$1': $(cat "$work/err")"; }
expect_no_err() { ! grep -qF -- "$1" "$work/err" || fail "$current: stderr has '$1'"; }
segment_exists() { ipcs -m | grep -qi '0x000044b4'; }
# Every line of the file is one JSON object.
expect_json_lines() {
  python3 -c 'import json, sys
for line in open(sys.argv[1], "rb"): assert isinstance(json.loads(line), dict)' "$1" 2>/dev/null ||
    fail "$current: not one JSON object per line: $(cat "$1")"
}
# start_bg NAME COMMAND...: starts it in the background (pid in $bg_pid),
# with the caller's standard input (not the /dev/null of a plain "&").
start_bg() {
  current=$1
  shift
  "$@" <&0 >"$work/out" 2>"$work/err" &
  bg_pid=$!
}
# stop_bg SIGNAL: signals the background command if it still runs, gives it
# 2 s to end (killing it after that), and keeps its status.
stop_bg() {
  kill -"$1" "$bg_pid" 2>/dev/null
  for _ in $(seq 20); do
    kill -0 "$bg_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$bg_pid" 2>/dev/null; then
    fail "$current: still running 2 s after SIG$1"
    kill -KILL "$bg_pid"
  fi
  wait "$bg_pid"
  status=$?
}
# The peak memory of the background command in KiB, 0 once it has ended.
peak_kib() { awk '/^VmHWM:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$bg_pid/status" 2>/dev/null || echo 0; }
# Batch reading must stay small: a few MiB, far below this.
max_batch_kib=65536

start_sim() {
  "$sim_bin" --control "$control" --nodes 2 >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q "ready" "$work/sim.out" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the simulator did not start: $(cat "$work/sim.err")"
}
sim_ctl() { "$sim_bin" ctl --control "$control" "$@" >/dev/null || fail "ctl $*"; }

# --- before any relay service --------------------------------------------
run "version" "$ctl_bin" --version
expect_status 0
expect_out "splinkctl "
run "version, short" "$ctl_bin" -V
expect_status 0
expect_out "splinkctl "
run "help" "$ctl_bin" help
expect_status 0
expect_out "Usage:"
run "help of a subcommand, after a global option" "$ctl_bin" --wait-limit 5 help send
expect_status 0
expect_out "send [OPTIONS] [HEX...]"
run "an unknown subcommand is named" "$ctl_bin" sned --node 0
expect_status 1
expect_err "unknown subcommand 'sned'; the subcommands are nodes, send, events, heartbeat, status, recover"
run "help of an unknown subcommand, json" "$ctl_bin" --json help sned
expect_status 1
expect_err '{"kind":"error","error":"usage","message":"unknown subcommand '"'"'sned'"'"
expect_json_lines "$work/err"
run "sim version" "$sim_bin" --version
expect_status 0
expect_out "sprelay-sim "

run "nan timeout" "$ctl_bin" events --node 0 --timeout nan
expect_status 1
expect_err "'nan' is not a finite number"
run "inf duration, json" "$ctl_bin" heartbeat --node 0 --duration inf --json
expect_status 1
expect_err '{"kind":"error","error":"usage","message":"--duration: '"'"'inf'"'"' is not a finite number'
run "json usage error" "$ctl_bin" --json nodes --no-such-option
expect_status 1
expect_err '"kind":"error"'
run "json usage error, not UTF-8" "$ctl_bin" --json nodes --bogus$'\xff'
expect_status 1
expect_err '"error":"usage"'
expect_err '--bogus\\xff'
expect_json_lines "$work/err"
run "help into a full disk" "$ctl_bin" --help
"$ctl_bin" --help >/dev/full 2>/dev/null
status=$?
expect_status 10

# --- batch input: checked, capped and interruptible before anything is sent
printf '01 00 00 00 00 00\n01 \xff\xfe zz\n' >"$work/batch"
run "json batch line, not UTF-8" "$ctl_bin" --json send --node 0 --batch "$work/batch"
expect_status 1
expect_err 'line 2: '
expect_err '\\xff\\xfe'
expect_json_lines "$work/err"
printf '01 00 00 00 00 00\n%40000s\n' '' >"$work/batch"
run "batch line over the cap" "$ctl_bin" send --node 0 --batch "$work/batch"
expect_status 1
expect_err "line 2: longer than 32768 bytes"
# /dev/zero is one endless line: refused at the cap at once (a SIGTERM
# would end it too), memory bounded; the address-space limit keeps a reader
# that does not stop from taking the machine's memory with it.
# (A sanitizer build reserves terabytes of address space for its shadow
# memory: there the VmHWM check alone bounds the reader.)
limit_address_space='ulimit -v 1048576;'
ldd "$ctl_bin" 2>/dev/null | grep -q 'lib[at]san' && limit_address_space=
start_bg "batch from /dev/zero" bash -c "$limit_address_space"' exec "$@"' - "$ctl_bin" send --node 0 --batch /dev/zero
sleep 0.3
peak=$(peak_kib)
stop_bg TERM
expect_status 1
expect_err "line 1: longer than 32768 bytes"
((peak < max_batch_kib)) || fail "$current: VmHWM $peak KiB while reading"
# Input that never ends: a FIFO nobody writes to (its open must not block)
# and standard input stuck in the middle of a line; SIGTERM ends the read.
mkfifo "$work/silent" "$work/stuck"
start_bg "batch from a FIFO without a writer" "$ctl_bin" send --node 0 --batch "$work/silent"
sleep 0.3
stop_bg TERM
expect_status 4
expect_err "interrupted while reading the batch: nothing sent"
exec {stuck}<>"$work/stuck"
head -c 20000 /dev/zero >&"$stuck"
start_bg "batch from standard input, mid-line" env --default-signal "$ctl_bin" send --node 0 --batch - <"$work/stuck"
sleep 0.3
peak=$(peak_kib)
stop_bg INT
exec {stuck}>&-
expect_status 4
expect_err "interrupted while reading the batch: nothing sent"
((peak < max_batch_kib)) || fail "$current: VmHWM $peak KiB while reading"

run "nodes without a segment" "$ctl_bin" nodes
expect_status 5
expect_err "no relay-service segment: the relay service is not running"
segment_exists && fail "nodes created a segment"

run "send, no service, over the wait limit" "$ctl_bin" --wait-limit 10 send --node 0 01 00 00 00 00 00
expect_status 8
expect_err "no relay-service segment exists"
expect_err "OpenSPDriverNode will wait up to 45 s: for the relay service to report SPs (SpCount 0)"
expect_err "not started: OpenSPDriverNode would wait up to 45 s, longer than --wait-limit 10 s"
segment_exists && fail "a refused call created a segment"

# --- with the simulator ----------------------------------------------------
start_sim
run "nodes, healthy" "$ctl_bin" nodes
expect_status 0
expect_out "SpCount 2 (RC_SUCCESS); relay service pid $sim_pid alive"
run "nodes into a full disk" "$ctl_bin" nodes
"$ctl_bin" nodes >/dev/full 2>"$work/err"
status=$?
expect_status 10
expect_err "writing the output failed (No space left on device): what was printed is incomplete; the command's exit status would have been 0"
run "json nodes into a full disk" "$ctl_bin" --json nodes
"$ctl_bin" --json nodes >/dev/full 2>"$work/err"
status=$?
expect_status 10
expect_err '"error":"output_failed","replaced_status":0'
expect_json_lines "$work/err"
printf '01 00 00 00 00 00\n01 00 00 00 00 00\n01 00 00 00 00 00\n' >"$work/batch"
run "batch into a full disk stops" "$ctl_bin" send --node 0 --batch "$work/batch"
"$ctl_bin" send --node 0 --batch "$work/batch" >/dev/full 2>"$work/err"
status=$?
expect_status 10
expect_err "the output failed: 2 message(s) not sent"
# A reader that has gone: with SIGPIPE at its default action the CLI is not
# killed by it but reports the failed write.
current="nodes into a closed pipe, SIGPIPE default"
{
  sleep 0.2
  env --default-signal "$ctl_bin" nodes 2>"$work/err"
  echo $? >"$work/status"
} | true
status=$(cat "$work/status")
expect_status 10
expect_err "writing the output failed (Broken pipe)"
# The long-running modes end on their own once their reader has gone, within
# a look, instead of watching on for nobody until their timeout.
for mode in "events --node 0 --timeout 60" "heartbeat --node 0 --duration 60"; do
  current="$mode into a closed pipe"
  started=$SECONDS
  {
    # shellcheck disable=SC2086 # the mode is words
    env --default-signal "$ctl_bin" $mode 2>"$work/err"
    echo $? >"$work/status"
  } | true
  status=$(cat "$work/status")
  expect_status 10
  ((SECONDS - started < 20)) || fail "$current: took $((SECONDS - started)) s to notice"
done

run "header says 6, 9 given" "$ctl_bin" send --node 0 01 00 00 00 00 00 aa bb cc
expect_status 1
expect_err "the header says 6 + CommandLength 0 + DataLength 0 = 6 bytes, but 9 were given"
run "header says 8, 7 given" "$ctl_bin" send --node 0 01 02 00 00 00 00 10
expect_status 1
expect_err "the missing ones as 00"
run "header mismatch, json" "$ctl_bin" --json send --node 0 01 02 00 00 00 00 10
expect_status 1
expect_err '{"kind":"error","message":"the header says'
run "header mismatch, --as-is" "$ctl_bin" send --node 0 --as-is 01 00 00 00 00 00 aa bb cc
expect_status 0
expect_err "the exchange sends 6 (extra bytes dropped)"
run "a node without SP, over the wait limit" "$ctl_bin" --wait-limit 5 send --node 5 01 02 00 00 00 00 10 01
expect_status 8
expect_err "node 5 has no SP (State 0; SpCount is 2)"
expect_err "OpenSPDriverNode will wait up to 90 s: for node 5 to become ready"
run "built message" "$ctl_bin" send --node 0 --type 21 --command 07 --data "01 02"
expect_status 0
expect_out "reply 21 01 02 00 00 00 07 01 02"
run "built message, too long a command" "$ctl_bin" send --node 0 --type 21 --command "$(printf 'aa%.0s' $(seq 256))"
expect_status 1
expect_err "CommandLength holds at most 255"

sim_ctl reply-status --node 0 --value 5 --count 1
run "reply Status nonzero" "$ctl_bin" send --node 0 01 02 00 00 00 00 10 01
expect_status 7
expect_out "RC_SUCCESS"
expect_err "the SP answered with Status 0x05"

sim_ctl fail --node 0 --status 22 --count 1
run "busy once: the progress line says why it takes long" "$ctl_bin" send --node 0 01 02 00 00 00 00 10 01
expect_status 0
expect_err "(the SP's last answer was status 22: busy, the library pauses 5 s and tries again"

sim_ctl fail --node 0 --status 3 --count 5
run "five refusals" "$ctl_bin" send --node 0 01 02 00 00 00 00 10 01
expect_status 2
expect_err "the SP refused 5 times (last status 3); the library declared a reset; the relay service must clear it"
# The simulator clears the declared reset by itself (after 1 s by default).
for _ in $(seq 60); do
  "$ctl_bin" -q nodes >/dev/null 2>&1 && break
  sleep 0.1
done
run "reset cleared by default" "$ctl_bin" nodes
expect_status 0

printf '01 02 00 00 00 00 10 01\n01 \033[2J zz\n' >"$work/batch"
run "escaped echo" "$ctl_bin" send --node 0 --batch "$work/batch"
expect_status 1
expect_err '\x1b[2J'
grep -q $'\033' "$work/err" && fail "$current: a raw ESC reached standard error"

sim_ctl reset --seconds 30
run "nodes, reset in progress" "$ctl_bin" nodes
expect_status 5
expect_err "a reset is in progress (ResetInProgress 1)"
run "reset, over the wait limit" "$ctl_bin" --wait-limit 5 send --node 0 01 02 00 00 00 00 10 01
expect_status 8
expect_err "a reset is in progress (ResetInProgress 1): the relay service must clear it"
expect_err "OpenSPDriverNode will wait up to 45 s: for the reset in progress to end"
run "reset, -q" "$ctl_bin" -q --wait-limit 5 send --node 0 01 02 00 00 00 00 10 01
expect_status 8
expect_no_err "will wait up to"
expect_err "not started"
# Ctrl-C during the open: the open ends when the reset does, and the command
# is reported as interrupted.
current="Ctrl-C during the open"
"$ctl_bin" send --node 0 01 02 00 00 00 00 10 01 >"$work/out" 2>"$work/err" &
send_pid=$!
sleep 0.5
kill -INT "$send_pid"
sleep 0.3
sim_ctl reset off
wait "$send_pid"
status=$?
expect_status 4
expect_err "received: stopping once the library call in progress returns"
sim_ctl reset --seconds 3
run "progress while the reset runs" "$ctl_bin" send --node 0 01 02 00 00 00 00 10 01
expect_status 0
expect_err "OpenSPDriverNode: waiting for the reset in progress to end (ResetInProgress 1); 2 s so far, at most 45 s"

touch "$lock"
# The pre-checks look at the lock file's age, not for its holders (a walk of
# every process; status and recover make it): a present lock is no verdict.
run "nodes, lock file present" "$ctl_bin" nodes
expect_status 0
run "lock file present, over the wait limit" "$ctl_bin" --wait-limit 30 send --node 0 01 02 00 00 00 00 10 01
expect_status 8
expect_err "the lock file /var/lock/subsys/sprelayd is present (0"
expect_err "splinkctl recover removes a stale one"
expect_err "would wait up to 44 s"
rm -f "$lock"

run "sim ctl echo escaped" "$sim_bin" ctl --control "$control" $'\033[2Jcommand'
expect_status 1
expect_err 'unknown command "\x1b[2Jcommand"'
grep -q $'\033' "$work/err" && fail "$current: a raw ESC reached standard error"

run "second simulator" "$sim_bin" --control "$work/second" --nodes 1
expect_status 9
expect_err "ServicePid $sim_pid is a live process"

# A relay service that dies mid-exchange: the library polls on, holding the
# lock; the progress lines say why. (The CLI is killed once it has said so.)
sim_ctl silent --node 0 on
current="service dies mid-exchange"
"$ctl_bin" send --node 0 01 02 00 00 00 00 10 01 >"$work/out" 2>"$work/err" &
send_pid=$!
sleep 0.5
kill -KILL "$sim_pid"
wait "$sim_pid" 2>/dev/null
for _ in $(seq 60); do
  grep -q "is not a live process" "$work/err" && break
  sleep 0.1
done
kill -KILL "$send_pid"
wait "$send_pid" 2>/dev/null
rm -f "$lock"
expect_err "SystemDataIO: waiting for the reply (the library holds the lock until its poll ends); 2 s so far"
expect_err "(the relay service is not running: ServicePid $sim_pid is not a live process)"
dead_pid=$sim_pid
sim_pid=
run "nodes, service killed" "$ctl_bin" nodes
expect_status 5
expect_out "relay service not running (ServicePid $dead_pid)"
expect_err "the relay service is not running: ServicePid $dead_pid is not a live process"
run "exchange with a dead service, over the wait limit" "$ctl_bin" --wait-limit 60 send --node 0 01 02 00 00 00 00 10 01
expect_status 8
expect_err "SystemDataIO will wait up to 7 min 30 s: for a reply from the relay service"

if ((failures)); then
  echo "cli_test.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "cli_test.sh: all checks passed"
