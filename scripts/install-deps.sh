#!/usr/bin/env bash
# Installs the Debian packages that building and testing splink need, only
# those that are missing. Safe to run again.
#   bash scripts/install-deps.sh [PACKAGE...]         the build and every test
#   bash scripts/install-deps.sh --demo [PACKAGE...]  only what the demo needs:
#       the build of the library, the simulator and the CLI, and the private
#       namespaces it runs in (unshare, mount)
# Any PACKAGE named is installed as well.
set -euo pipefail

demo=(cmake make g++ libcli11-dev nlohmann-json3-dev pkgconf util-linux mount)
tests=(libgtest-dev libgmock-dev googletest libbenchmark-dev dpkg-dev file man-db groff-base
       systemd libsystemd-dev python3 python3-pytest python3-jsonschema python3-pip mypy)
if [[ ${1:-} == --demo ]]; then
  shift
  packages=("${demo[@]}" "$@")
else
  packages=("${demo[@]}" "${tests[@]}" "$@")
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends \
    "${missing[@]}"
fi
