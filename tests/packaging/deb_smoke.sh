#!/usr/bin/env bash
# Builds the Debian package, checks what it holds and depends on, installs it
# with dpkg, uses it as a user would (the CLI against the installed simulator
# in a private namespace, a C program built with the installed pkg-config
# file, the installed examples built with find_package, the man pages) and
# removes it again. Needs root (or sudo).
#
# Usage: deb_smoke.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
here=tests/packaging
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
fail() { echo "deb_smoke: $*" >&2; exit 1; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSPLINK_BUILD_TESTS=OFF -DSPLINK_BUILD_BENCH=OFF -DSPLINK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/splink_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/splink_*.deb)
echo "--- $deb"
dpkg-deb -f "$deb" Package Version Architecture Depends

depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libstdc++6; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for file in ./usr/lib/$multiarch/libsplink.so.1 ./usr/lib/$multiarch/libsplink.a \
            ./usr/lib/$multiarch/pkgconfig/splink.pc ./usr/lib/$multiarch/cmake/splink/splinkConfig.cmake \
            ./usr/include/splink.h ./usr/bin/sprelay-sim ./usr/bin/splinkctl \
            ./usr/share/man/man1/splinkctl.1 ./usr/share/man/man1/sprelay-sim.1; do
  grep -qxF "$file" <<<"$contents" || grep -qxF "$file.gz" <<<"$contents" || fail "the package lacks $file"
done

was_installed=0
dpkg-query -W -f='${Status}' splink 2>/dev/null | grep -q "install ok installed" && was_installed=1
"${sudo_cmd[@]}" dpkg -i "$deb" >/dev/null
remove() { ((was_installed)) || "${sudo_cmd[@]}" dpkg --purge splink >/dev/null; }
trap remove EXIT

echo "--- installed: the CLI against the installed simulator"
work=$(mktemp -d /tmp/splink-deb.XXXXXX)
trap 'remove; rm -rf "$work"' EXIT
# shellcheck disable=SC2046  # pkg-config's flags are meant to split
cc -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags splink) "$here/consumer_c/consumer.c" \
  $(pkg-config --libs splink) -o "$work/consumer_c"
cmake -S /usr/share/doc/splink/examples -B "$work/examples" >/dev/null
cmake --build "$work/examples" >/dev/null || fail "the installed examples do not build"
cat >"$work/session.sh" <<'RUN'
set -e
splinkctl nodes | grep -qx 'SpCount 2 (RC_SUCCESS); relay service pid [0-9]* alive'
reply=$(splinkctl --json send --node 1 01 02 00 00 00 00 10 01)
echo "$reply"
grep -q '"rc_name":"RC_SUCCESS"' <<<"$reply"
"$1/consumer_c" 2
"$1/examples/send_command" 0
RUN
"$here/with_simulator.sh" /usr/bin/sprelay-sim 2 bash "$work/session.sh" "$work"

man -w splinkctl >/dev/null || fail "man does not find splinkctl(1)"
man -w sprelay-sim >/dev/null || fail "man does not find sprelay-sim(1)"
remove
was_installed=1  # removed already
[[ ! -e /usr/bin/splinkctl ]] || fail "dpkg --purge left /usr/bin/splinkctl"
echo "deb_smoke: the package installs, works and removes cleanly"
