#!/usr/bin/env bash
# Prints the path of a promtool for the tests, which check every metrics
# output and the alert rules with it. Uses one on PATH when there is one;
# otherwise unpacks Debian's prometheus package into DIR (default
# build-deps) without installing it: installing would also enable and
# start a Prometheus server on this machine. Safe to run again.
set -euo pipefail
dir=${1:-build-deps}
if [[ -z ${SPLINK_FETCH_PROMTOOL:-} ]] && found=$(command -v promtool); then
  echo "$found"
  exit 0
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
tool=$dir/prometheus/usr/bin/promtool
if [[ ! -x $tool ]]; then
  cd "$dir"
  rm -f prometheus_*.deb
  if ! apt-get download prometheus >/dev/null 2>&1; then
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    apt-get download prometheus >/dev/null
  fi
  rm -rf prometheus
  dpkg-deb -x prometheus_*.deb prometheus
  rm -f prometheus_*.deb prometheus/usr/bin/prometheus  # only promtool is needed
fi
"$tool" --version >/dev/null 2>&1 || { echo "unpacked promtool does not run: $tool" >&2; exit 1; }
echo "$tool"
