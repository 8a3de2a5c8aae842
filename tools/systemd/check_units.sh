#!/usr/bin/env bash
# Checks the generated units against what they promise.
# Usage: check_units.sh timeouts UNITS_DIR TEMPLATES_DIR TIMEOUTS_PROGRAM
#   Every timeout of a unit equals the value the timeouts program derives
#   from the library's budgets, appears once, and comes from a placeholder
#   of its template (never a number written into the .in file).
# Usage: check_units.sh self-test UNITS_DIR TEMPLATES_DIR TIMEOUTS_PROGRAM
#   The timeouts check fails on broken copies: a hand-written number in a
#   template (even the right one), a skipped substitution, a stale value,
#   and a second, later setting that would override the derived one.
# Usage: check_units.sh security UNITS_DIR
#   systemd-analyze security --offline=true scores the long-running
#   services and the metrics snapshot (run every 15 s) at most 2.5;
#   recover's score is printed.
set -euo pipefail

# unit, directive, placeholder: every timeout the units carry.
readonly TIMEOUT_TABLE="
splink-heartbeat@.service WatchdogSec SPLINK_HEARTBEAT_WATCHDOG_SEC
splink-heartbeat@.service TimeoutStartSec SPLINK_HEARTBEAT_START_SEC
splink-heartbeat@.service TimeoutStopSec SPLINK_HEARTBEAT_STOP_SEC
splink-eventlog@.service TimeoutStopSec SPLINK_EVENTLOG_STOP_SEC
splink-recover.service TimeoutStartSec SPLINK_RECOVER_START_SEC
splink-metrics.service TimeoutStartSec SPLINK_METRICS_START_SEC
splink-recover.timer OnActiveSec SPLINK_RECOVER_PERIOD_SEC
splink-recover.timer OnUnitActiveSec SPLINK_RECOVER_PERIOD_SEC
"
# The settings that bound a service's time; any of them outside the table
# would be a bound nobody derived.
readonly TIME_BOUNDS='^(WatchdogSec|TimeoutSec|TimeoutStartSec|TimeoutStopSec|TimeoutAbortSec|RuntimeMaxSec)='
readonly MAX_SCORE=2.5
readonly SCORED_SERVICES="splink-heartbeat@.service splink-eventlog@.service splink-metrics.service"

failures=0
fail() {
  echo "check_units: $*" >&2
  failures=$((failures + 1))
}

# The lines of `file` that set `directive`.
settings() { grep -E "^$2=" "$1" || true; }

check_timeouts() {
  local units=$1 templates=$2 program=$3 values
  values=$("$program")
  local unit directive placeholder expected lines
  while read -r unit directive placeholder; do
    [ -n "$unit" ] || continue
    expected=$(sed -n "s/^$placeholder=\([0-9][0-9]*\)\$/\1/p" <<<"$values")
    [ -n "$expected" ] || fail "$program prints no value for $placeholder"
    lines=$(settings "$templates/$unit.in" "$directive")
    [ "$lines" = "$directive=@$placeholder@" ] ||
      fail "$unit.in: $directive must be exactly '$directive=@$placeholder@', is '$lines'"
    lines=$(settings "$units/$unit" "$directive")
    [ "$lines" = "$directive=$expected" ] ||
      fail "$unit: expected '$directive=$expected' (from $placeholder), found '$lines'"
  done <<<"$TIMEOUT_TABLE"
  for unit in $(awk 'NF { print $1 }' <<<"$TIMEOUT_TABLE" | sort -u); do
    grep -E "$TIME_BOUNDS" "$units/$unit" | cut -d= -f1 | while read -r directive; do
      grep -q "^$unit $directive " <<<"$TIMEOUT_TABLE" ||
        echo "check_units: $unit sets $directive, which no budget derives" >&2
    done | grep . >&2 && failures=$((failures + 1))
  done
  return 0
}

# The overall exposure of one unit file, e.g. 1.3.
exposure() {
  local output
  output=$(cd "$(dirname "$1")" && systemd-analyze security --offline=true --no-pager \
    "$(basename "$1")" 2>&1) || true
  sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$output"
}

check_security() {
  local units=$1 unit score
  command -v systemd-analyze >/dev/null || {
    fail "systemd-analyze is missing (install the systemd package)"
    return
  }
  for unit in $SCORED_SERVICES splink-recover.service; do
    score=$(exposure "$units/$unit")
    if [ -z "$score" ]; then
      fail "$unit: systemd-analyze security gave no score"
      continue
    fi
    echo "check_units: $unit exposure $score"
    case " $SCORED_SERVICES " in
      *" $unit "*)
        awk -v s="$score" -v m="$MAX_SCORE" 'BEGIN { exit !(s > m) }' &&
          fail "$unit: exposure $score is above $MAX_SCORE"
        ;;
    esac
  done
  return 0
}

# Each case: a file to break (unit or template), a sed expression.
readonly BREAKAGES="
template splink-heartbeat@.service.in s/^WatchdogSec=.*/WatchdogSec=HAND/
unit splink-eventlog@.service s/^TimeoutStopSec=.*/TimeoutStopSec=@SPLINK_EVENTLOG_STOP_SEC@/
unit splink-recover.service s/^TimeoutStartSec=\\([0-9]*\\)/TimeoutStartSec=1\\1/
unit splink-heartbeat@.service \$aTimeoutStopSec=120
"

self_test() {
  local units=$1 templates=$2 program=$3 work kind file edit caught=0 cases=0
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  while read -r kind file edit; do
    [ -n "$kind" ] || continue
    rm -rf "$work/units" "$work/templates"
    cp -r "$units" "$work/units"
    cp -r "$templates" "$work/templates"
    if [ "$kind" = template ]; then
      # The number the build would have put there: right value, wrong source.
      local value
      value=$(settings "$units/${file%.in}" WatchdogSec | cut -d= -f2)
      sed -i "${edit/HAND/$value}" "$work/templates/$file"
    else
      sed -i "$edit" "$work/units/$file"
    fi
    cases=$((cases + 1))
    if (check_timeouts "$work/units" "$work/templates" "$program" && ((failures == 0))) \
      2>/dev/null; then
      fail "self-test: the check passed a broken $file ($edit)"
    else
      caught=$((caught + 1))
    fi
  done <<<"$BREAKAGES"
  echo "check_units: self-test: $caught of $cases broken copies caught"
}

case ${1:-} in
  self-test) self_test "$2" "$3" "$4" ;;
  timeouts) check_timeouts "$2" "$3" "$4" ;;
  security) check_security "$2" ;;
  *)
    echo "usage: check_units.sh timeouts UNITS_DIR TEMPLATES_DIR PROGRAM | security UNITS_DIR" >&2
    exit 1
    ;;
esac
if ((failures > 0)); then
  echo "check_units: $1: $failures problem(s)" >&2
  exit 1
fi
echo "check_units: $1: all units pass"
