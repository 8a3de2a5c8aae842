#!/usr/bin/env bash
# Checks the systemd units with systemd-analyze verify: the templates as
# instance 0, the recover and metrics services and their timers.
# Usage: verify_units.sh UNITS_DIR DEFAULTS_FILE
set -euo pipefail
units=$1
defaults=$2

if ! command -v systemd-analyze >/dev/null; then
  echo "verify_units: systemd-analyze is missing (install the systemd package)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$units"/* "$work"/
# A template is verified through an instance of it.
for template in splink-heartbeat@.service splink-eventlog@.service; do
  ln -s "$template" "$work/${template/@./@0.}"
done
# The defaults file is read by the shell and by systemd: it sets
# SPLINK_EVENT_FILTERS (empty) and SPLINK_METRICS_DIR, and nothing else.
env -i bash -c "set -eu; . '$defaults'; [ -z \"\${SPLINK_EVENT_FILTERS}\" ]
  [[ \$SPLINK_METRICS_DIR == /* ]]"
settings=$(grep -v -e '^#' -e '^$' "$defaults" | cut -d= -f1 | sort | tr '\n' ' ')
if [[ $settings != "SPLINK_EVENT_FILTERS SPLINK_METRICS_DIR " ]]; then
  echo "verify_units: $defaults sets $settings" >&2
  exit 1
fi

# A unit that writes into SPLINK_METRICS_DIR falls back on the shipped
# directory and may write there (ReadWritePaths= cannot expand the variable,
# so it names the directory itself).
metrics_dir=$(sed -n 's/^SPLINK_METRICS_DIR=//p' "$defaults")
for unit in "$work"/*.service; do
  # The instances are links to their templates; the variable, literally.
  # shellcheck disable=SC2016
  if [[ -L $unit ]] || ! grep -q '\${SPLINK_METRICS_DIR}' "$unit"; then continue; fi
  grep -qx "Environment=SPLINK_METRICS_DIR=$metrics_dir" "$unit" ||
    { echo "verify_units: $(basename "$unit") lacks the default $metrics_dir" >&2; exit 1; }
  grep -qE "^ReadWritePaths=(.* )?-$metrics_dir( |\$)" "$unit" ||
    { echo "verify_units: $(basename "$unit") may not write into $metrics_dir" >&2; exit 1; }
done

# verify loads the units named on the command line from their paths; the
# units they refer to (timers.target, ...) come from the system.
status=0
output=$(cd "$work" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
  "$work/splink-heartbeat@0.service" "$work/splink-eventlog@0.service" \
  "$work/splink-recover.service" "$work/splink-recover.timer" \
  "$work/splink-metrics.service" "$work/splink-metrics.timer" 2>&1) || status=$?
# Complaints about the host's own units are not ours.
ours=$(grep -E 'splink' <<<"$output" || true)
if ((status != 0)) || [ -n "$ours" ]; then
  echo "$output"
  echo "verify_units: systemd-analyze verify failed (status $status)" >&2
  exit 1
fi
echo "verify_units: 6 units verified"
