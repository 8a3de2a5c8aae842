#!/usr/bin/env bash
# Runs every sample rendering through `promtool check metrics`, which parses
# the exposition and lints names, units, HELP and TYPE. Any finding fails.
set -euo pipefail
promtool=$1
samples=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$samples" "$dir"
shopt -s nullglob
files=("$dir"/*.prom)
((${#files[@]})) || { echo "no sample renderings written" >&2; exit 1; }
failed=0
for file in "${files[@]}"; do
  if ! findings=$("$promtool" check metrics <"$file" 2>&1) || [[ -n $findings ]]; then
    echo "FAIL $(basename "$file"): $findings" >&2
    failed=1
  else
    echo "ok   $(basename "$file")"
  fi
done
exit $failed
