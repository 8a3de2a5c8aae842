#!/usr/bin/env bash
# Builds the Debian packages the Debian way (dpkg-buildpackage with
# debian/), for amd64 and, from the 32-bit build, for i386. Checks them with
# lintian (no error, no warning) and hardening-check, checks that every
# installed file lands in exactly one package, installs them with dpkg and
# uses them as a user would: a C program built with pkg-config, a C++ project
# and the installed examples built with find_package, the CLI against the
# simulator in a private namespace. Then installs libsplink1:i386 and
# splink-tools:i386 through multiarch, runs the 32-bit CLI against the
# simulator, and checks that the purges leave nothing.
#
# All of it runs in a throwaway root (throwaway_root.sh: an overlay of the
# host's / in private namespaces): the i386 architecture, the build
# dependencies, the installs and the purges land there and vanish with it.
# Only BUILD_DIR (the packages, the logs and a cache of the downloaded
# packages) is written on the host. At the end the host's dpkg status file,
# foreign architectures and splink files are compared with those of the
# start; any difference fails the stage. Needs root (or sudo) and overlayfs.
#
# With --amd64-only it builds the amd64 packages into BUILD_DIR/amd64 and
# stops there (the systemd stage installs them in its container).
#
# Usage: deb_smoke.sh [--amd64-only] BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$(pwd)
here=$source_dir/tests/packaging
fail() { echo "deb_smoke: $*" >&2; exit 1; }
amd64_only=0
[[ ${1:-} != --amd64-only ]] || { amd64_only=1; shift; }
[[ $# -eq 1 ]] || { echo "usage: deb_smoke.sh [--amd64-only] BUILD_DIR" >&2; exit 2; }
export SPLINK_DEB_AMD64_ONLY=${SPLINK_DEB_AMD64_ONLY:-$amd64_only}

# The summary of a state of package_state.sh, without the status file.
show_state() { sed -n '/^\/var\/lib\/dpkg\/status:$/q; p' "$1" | sed "s/^/$2: /"; }

# On the host: snapshot, run this script again inside the throwaway root,
# compare.
if [[ ${SPLINK_THROWAWAY_ROOT:-} != 1 ]]; then
  mkdir -p "$1"
  build=$(cd "$1" && pwd)
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "$here/package_state.sh" >"$build/host-before.txt"
  show_state "$build/host-before.txt" "host before"
  status=0
  "${sudo_cmd[@]}" "$here/throwaway_root.sh" --bind "$source_dir:ro" --bind "$build" -- \
    env SPLINK_DEB_AMD64_ONLY="$SPLINK_DEB_AMD64_ONLY" SPLINK_JOBS="${SPLINK_JOBS:-}" \
    bash "$here/deb_smoke.sh" "$build" ||
    status=$?
  # Built as root inside: hand the results to whoever ran the stage.
  ((${#sudo_cmd[@]} == 0)) || sudo chown -R "$(id -u):$(id -g)" "$build"
  "$here/package_state.sh" >"$build/host-after.txt"
  show_state "$build/host-after.txt" "host after"
  if ! diff -u "$build/host-before.txt" "$build/host-after.txt" >"$build/host-diff.txt"; then
    head -60 "$build/host-diff.txt"
    fail "the host's packages changed during the stage (diff: $build/host-diff.txt)"
  fi
  echo "deb_smoke: the host's dpkg status, foreign architectures and splink files are unchanged"
  exit "$status"
fi

# Inside the throwaway root from here on: root, and nothing outlives the run
# but BUILD_DIR.
[[ $(stat -f -c %T /) == overlayfs ]] || fail "/ is not the throwaway overlay; run deb_smoke.sh from the host"
build=$1
# SPLINK_JOBS, as for the other stages; at most 8 by default.
jobs=${SPLINK_JOBS:-$(nproc)}
[[ -n ${SPLINK_JOBS:-} ]] || ((jobs <= 8)) || jobs=8
# The downloaded packages are kept in BUILD_DIR for the next run.
archives=$build/apt-archives
mkdir -p "$archives/partial"
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -qq -o Dir::Cache::Archives="$archives/" "$@"
}
# Packages of splink, old (one package "splink") and new (split by role).
splink_packages() {
  dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' 'splink*' 'libsplink*' \
    'python3-libsplink*' 2>/dev/null | awk '$NF == "installed" {print $1}' || true
}
work=$(mktemp -d /tmp/splink-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "--- build dependencies, in the throwaway root"
# The i386 build links against Debian's i386 libraries and resolves its
# run-time dependencies against them; the 32-bit test below runs on them.
if [[ $SPLINK_DEB_AMD64_ONLY == 1 ]]; then
  apt_get update
  apt_get install -y --no-install-recommends debhelper dpkg-dev >/dev/null
else
  dpkg --add-architecture i386
  apt_get update
  # Those of debian/control, and the checkers and the 32-bit toolchain.
  apt_get install -y --no-install-recommends debhelper dpkg-dev lintian devscripts g++-multilib \
    binutils-i686-linux-gnu man-db libc6:i386 libstdc++6:i386 libsystemd-dev:i386 >/dev/null
fi
apt_get build-dep -y "$source_dir" >/dev/null
# Splink packages the host has: gone here, so that the install and purge
# checks below see only the packages of this build.
before=$(splink_packages)
# shellcheck disable=SC2086  # one package name per word
[[ -z $before ]] || { dpkg --purge $before >/dev/null && echo "purged here: $before"; }

# Builds one architecture from a clean copy of the tree; the packages land
# in $build/$arch.
build_packages() {
  local arch=$1
  shift
  local tree=$build/src-$arch
  rm -rf "$tree" "${build:?}/$arch"
  mkdir -p "$tree" "$build/$arch"
  tar -C "$source_dir" --exclude='./build*' --exclude=./.git --exclude=./out -cf - . |
    tar -C "$tree" -xf -
  (cd "$tree" && dpkg-buildpackage -uc -us -j"$jobs" "$@") >"$build/$arch.log" 2>&1 ||
    { tail -40 "$build/$arch.log"; fail "dpkg-buildpackage for $arch failed (log: $build/$arch.log)"; }
  mv "$build"/*_"$arch".deb "$build"/*_"$arch".changes "$build"/*_"$arch".buildinfo "$build/$arch/"
  if compgen -G "$build/*_all.deb" >/dev/null; then mv "$build"/*_all.deb "$build/$arch/"; fi
}

echo "--- build: amd64"
# python3-libsplink is built when the tree has the Python module.
cmake -S "$source_dir" -B "$build/probe" -DSPLINK_BUILD_TESTS=OFF -DSPLINK_BUILD_BENCH=OFF \
  -DSPLINK_BUILD_EXAMPLES=OFF >/dev/null
profile=()
grep -qx python "$build/probe/install-components.txt" || profile=(-Pnopython)
build_packages amd64 -b "${profile[@]}"
[[ $SPLINK_DEB_AMD64_ONLY != 1 ]] || { echo "deb_smoke: amd64 packages in $build/amd64"; exit 0; }
echo "--- build: i386 (the 32-bit build, -DSPLINK_M32=ON)"
# Architecture-dependent packages only; -d: the build dependencies are the
# native ones installed above, which dpkg cannot match to i386.
build_packages i386 -ai386 -B -d
debs=("$build"/amd64/*.deb "$build"/i386/*.deb)

echo "--- lintian"
lintian_out=$build/lintian.log
if ! lintian --fail-on error,warning --display-info "${debs[@]}" >"$lintian_out" 2>&1; then
  cat "$lintian_out"
  fail "lintian reports errors or warnings"
fi
grep -v '^running with root' "$lintian_out" || true
echo "lintian: no error, no warning on ${#debs[@]} packages"

echo "--- hardening-check"
for deb in "${debs[@]}"; do
  [[ $(dpkg-deb -f "$deb" Architecture) != all ]] || continue
  dir=$work/x/$(basename "$deb" .deb)
  mkdir -p "$dir"
  dpkg-deb -x "$deb" "$dir"
  while IFS= read -r -d '' elf; do
    # Control-flow protection (CET) is not asked for: Debian 12's own C start
    # files (crti.o) carry no CET mark, so no binary linked here can have it.
    if ! hardening-check --quiet --nocfprotection "$elf" >"$work/hardening.log" 2>&1; then
      cat "$work/hardening.log"
      fail "hardening-check: ${elf#"$dir"} in $(basename "$deb")"
    fi
    echo "hardened: $(basename "$deb" .deb) ${elf#"$dir"}"
  done < <(find "$dir" -type f \( -path '*/bin/*' -o -name '*.so.*' \) -print0)
done

echo "--- package layout"
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"):"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print "  " substr($6, 2) ($7 ? " " $7 " " $8 : "")}'
done

echo "--- what each package holds and declares"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The packages' version, as debian/changelog gives it (1.1.0-1).
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print substr($6, 2)}'; }
has_file() { files_of "$1" | grep -qxF "$2" || fail "$(basename "$1") lacks $2"; }
for arch in amd64 i386; do
  triplet=$multiarch
  [[ $arch == amd64 ]] || triplet=i386-linux-gnu
  lib=$build/$arch/libsplink1_${version}_$arch.deb
  dev=$build/$arch/libsplink-dev_${version}_$arch.deb
  tools=$build/$arch/splink-tools_${version}_$arch.deb
  sim=$build/$arch/splink-sim_${version}_$arch.deb
  for deb in "$lib" "$dev" "$tools" "$sim"; do [[ -f $deb ]] || fail "not built: $deb"; done
  # The runtime package: the shared library and its soname link only.
  unexpected=$(files_of "$lib" | grep -v -e "^/usr/lib/$triplet/libsplink\.so\.1" \
    -e '^/usr/share/doc/libsplink1/' -e '^/usr/share/lintian/overrides/libsplink1$' || true)
  [[ -z $unexpected ]] || fail "libsplink1 holds more than the library: $unexpected"
  has_file "$lib" "/usr/lib/$triplet/libsplink.so.1"
  for file in /usr/include/splink.h /usr/include/splink.hpp "/usr/lib/$triplet/libsplink.so" "/usr/lib/$triplet/libsplink.a" \
              "/usr/lib/$triplet/pkgconfig/splink.pc" "/usr/lib/$triplet/cmake/splink/splinkConfig.cmake" \
              /usr/share/doc/libsplink-dev/examples/send_command.c; do
    has_file "$dev" "$file"
  done
  has_file "$tools" /usr/bin/splinkctl
  has_file "$tools" /usr/share/man/man1/splinkctl.1.gz
  has_file "$tools" /usr/share/bash-completion/completions/splinkctl
  for unit in splink-heartbeat@.service splink-eventlog@.service splink-recover.service \
              splink-recover.timer splink-metrics.service splink-metrics.timer; do
    has_file "$tools" "/usr/lib/systemd/system/$unit"
  done
  has_file "$tools" /usr/lib/tmpfiles.d/splink.conf
  # The operator's guide, uncompressed where the units and the man page name
  # it, and every schema of the --json output, with the tools; the guide no
  # longer in the development package.
  has_file "$tools" /usr/share/doc/splink-tools/operations.md
  for schema in "$source_dir"/docs/schema/*.schema.json; do
    has_file "$tools" "/usr/share/splink/schema/$(basename "$schema")"
  done
  ! files_of "$dev" | grep -q 'operations\.md' || fail "libsplink-dev still holds the operator's guide"
  if [[ -f $source_dir/tools/prometheus/splink-alerts.yml ]]; then
    has_file "$tools" /usr/share/splink/prometheus/splink-alerts.yml
  fi
  for file in node_session.py demo/demo_session.c demo/responses.json demo/CMakeLists.txt; do
    has_file "$dev" "/usr/share/doc/libsplink-dev/examples/$file"
  done
  has_file "$sim" /usr/bin/sprelay-sim
  has_file "$sim" /usr/share/man/man1/sprelay-sim.1.gz
  # No maintainer scripts for the library: an ldconfig trigger instead, and
  # a symbols file for the packages built against it.
  mkdir -p "$work/control-$arch"
  dpkg-deb -e "$lib" "$work/control-$arch"
  for script in preinst postinst prerm postrm; do
    [[ ! -e $work/control-$arch/$script ]] || fail "libsplink1 ($arch) has a $script script"
  done
  grep -qx 'activate-noawait ldconfig' "$work/control-$arch/triggers" || fail "libsplink1 lacks the ldconfig trigger"
  grep -q '^libsplink.so.1 libsplink1 #MINVER#' "$work/control-$arch/symbols" || fail "libsplink1 lacks its symbols file"
  [[ $(dpkg-deb -f "$dev" Depends) == *"libsplink1 (= $version)"* ]] || fail "libsplink-dev does not depend on libsplink1 (= $version)"
  [[ $(dpkg-deb -f "$tools" Depends) == *"libsplink1 (>= ${version%-*})"* ]] || fail "splink-tools does not depend on libsplink1"
  # Installing enables and starts no unit: no maintainer script touches systemd.
  mkdir -p "$work/tools-control-$arch"
  dpkg-deb -e "$tools" "$work/tools-control-$arch"
  ! grep -l -E 'systemctl|deb-systemd-(helper|invoke)' "$work/tools-control-$arch"/* 2>/dev/null ||
    fail "splink-tools ($arch) has maintainer scripts that handle systemd units"
  # The packaged units name the packaged splinkctl and /etc/default/splink,
  # and each its documentation: the man page and the packaged guide.
  for unit in splink-eventlog@.service splink-metrics.service; do
    text=$(dpkg-deb --fsys-tarfile "$tools" | tar -xOf - "./usr/lib/systemd/system/$unit")
    grep -q '^ExecStart=/usr/bin/splinkctl ' <<<"$text" || fail "$unit: ExecStart is not /usr/bin/splinkctl"
    grep -qx 'EnvironmentFile=-/etc/default/splink' <<<"$text" || fail "$unit: not /etc/default/splink"
  done
  for unit in splink-heartbeat@.service splink-eventlog@.service splink-recover.service \
              splink-recover.timer splink-metrics.service splink-metrics.timer; do
    dpkg-deb --fsys-tarfile "$tools" | tar -xOf - "./usr/lib/systemd/system/$unit" |
      grep -qx 'Documentation=man:splinkctl(1) file:/usr/share/doc/splink-tools/operations.md' ||
      fail "$unit: Documentation= does not name the man page and the packaged guide"
  done
done
built_names=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done | sort -u)
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  # Man pages compressed, the Debian changelog and the machine-readable
  # copyright in place.
  has_file "$deb" "/usr/share/doc/$name/changelog.Debian.gz"
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$name/copyright" |
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$name: copyright is not in the machine-readable format"
  ! files_of "$deb" | grep -q '^/usr/share/man/.*[0-9]$' || fail "$name has an uncompressed man page"
  # The simulator is never pulled in: a production host must not get it.
  for field in Depends Recommends Suggests Pre-Depends; do
    [[ $(dpkg-deb -f "$deb" "$field") != *splink-sim* ]] || fail "$name pulls in splink-sim ($field)"
  done
  # Relations name only packages that exist, built here or in the archive
  # (madison: not dpkg's own records): a Breaks or Replaces on one that never
  # did leaves a "un" entry in dpkg's database for ever.
  for field in Breaks Replaces Conflicts; do
    for other in $(dpkg-deb -f "$deb" "$field" | tr ',|' '\n' | sed 's/[(:].*//; s/ //g'); do
      grep -qx "$other" <<<"$built_names" || [[ -n $(apt-cache madison "$other" 2>/dev/null) ]] ||
        fail "$name: $field names $other, a package that does not exist"
    done
  done
  # Everything under /etc is a conffile.
  conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null || true)
  while read -r file; do
    [[ -z $file ]] || grep -qxF "$file" <<<"$conffiles" || fail "$name: $file is not a conffile"
  done < <(files_of "$deb" | grep '^/etc/' || true)
done

echo "--- every installed file is in exactly one package"
# The whole install of the amd64 build, against the files of its packages
# (compressed names compared without .gz; debhelper's own files left out).
DESTDIR=$work/all cmake --install "$build/src-amd64/obj-x86_64-linux-gnu" >/dev/null
(cd "$work/all" && find . ! -type d | sed 's/^\.//; s/\.gz$//' | sort) >"$work/installed.txt"
for deb in "$build"/amd64/*.deb; do files_of "$deb"; done |
  grep -v -E '^/usr/share/doc/[^/]+/(copyright|changelog\.Debian\.gz)$|^/usr/share/lintian/overrides/' |
  sed 's/\.gz$//' | sort >"$work/packaged.txt"
duplicates=$(uniq -d "$work/packaged.txt")
[[ -z $duplicates ]] || fail "in more than one package: $duplicates"
if ! diff -u "$work/installed.txt" "$work/packaged.txt" >"$work/diff.txt"; then
  cat "$work/diff.txt"
  fail "the packages do not hold exactly the installed files"
fi

echo "--- install (amd64) and use"
# shellcheck disable=SC2046
dpkg -i "$build"/amd64/*.deb >/dev/null
[[ $(dpkg-query -W -f='${db:Status-Abbrev}' libsplink1:amd64) == "ii " ]] || fail "libsplink1 is not installed"
# dpkg -l lists only the installed packages: none that a package named
# without its ever existing ("un").
unknown=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'splink*' 'libsplink*' \
  'python3-libsplink*' 2>/dev/null | awk '$1 !~ /^ii/' || true)
[[ -z $unknown ]] || fail "dpkg knows splink packages that are not installed: $unknown"
ldconfig -p | grep -q "libsplink.so.1 .*x86-64" || fail "ldconfig does not know libsplink.so.1"
# shellcheck disable=SC2046  # pkg-config's flags are meant to split
cc -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags splink) "$here/consumer_c/consumer.c" \
  $(pkg-config --libs splink) -o "$work/consumer_c"
{ cmake -S "$here/consumer_cpp" -B "$work/cpp" >"$work/cpp.log" && cmake --build "$work/cpp" >>"$work/cpp.log"; } ||
  { cat "$work/cpp.log"; fail "the C++ consumer does not build with find_package"; }
{ cmake -S /usr/share/doc/libsplink-dev/examples -B "$work/examples" >"$work/examples.log" &&
  cmake --build "$work/examples" >>"$work/examples.log"; } ||
  { cat "$work/examples.log"; fail "the installed examples do not build"; }
cat >"$work/session.sh" <<'RUN'
set -e
splinkctl nodes | grep -qx 'SpCount 2 (RC_SUCCESS); relay service pid [0-9]* alive'
reply=$(splinkctl --json send --node 1 01 02 00 00 00 00 10 01)
echo "splinkctl send: $reply"
grep -q '"rc_name":"RC_SUCCESS"' <<<"$reply"
"$1/consumer_c" 2
"$1/cpp/consumer_shared" 1
"$1/cpp/consumer_static" 0
"$1/examples/send_command" 0
if dpkg-query -W -f='${Status}' python3-libsplink 2>/dev/null | grep -q "install ok installed"; then
  module=$(/usr/bin/python3 -c 'import libsplink; print(libsplink.__file__)')
  [[ $module == /usr/lib/python3/dist-packages/libsplink/__init__.py ]]
  echo "python3-libsplink: the module imports from $module"
fi
RUN
"$here/with_simulator.sh" /usr/bin/sprelay-sim 2 bash "$work/session.sh" "$work"
man -w splinkctl >/dev/null || fail "man does not find splinkctl(1)"
man -w sprelay-sim >/dev/null || fail "man does not find sprelay-sim(1)"

echo "--- purge (amd64)"
# shellcheck disable=SC2046
dpkg --purge $(splink_packages) >/dev/null
[[ -z $(splink_packages) ]] || fail "still installed: $(splink_packages)"
for file in /usr/bin/splinkctl /usr/bin/sprelay-sim "/usr/lib/$multiarch/libsplink.so.1" \
            /usr/include/splink.h /usr/share/doc/libsplink-dev /etc/default/splink; do
  [[ ! -e $file ]] || fail "dpkg --purge left $file"
done

echo "--- i386 through multiarch: libsplink1:i386 and splink-tools:i386"
dpkg -i "$build/i386/libsplink1_${version}_i386.deb" "$build/i386/splink-tools_${version}_i386.deb" \
  "$build/amd64/splink-sim_${version}_amd64.deb" >/dev/null
readelf -h /usr/bin/splinkctl | grep -q 'Class: *ELF32' || fail "/usr/bin/splinkctl is not the 32-bit CLI"
[[ -e /usr/lib/i386-linux-gnu/libsplink.so.1 ]] || fail "libsplink1:i386 is not in /usr/lib/i386-linux-gnu"
cat >"$work/session-i386.sh" <<'RUN'
set -e
nodes=$(splinkctl nodes)
echo "splinkctl (i386) nodes: $nodes"
[[ $nodes =~ ^'SpCount 2 (RC_SUCCESS); relay service pid '[0-9]+' alive'$ ]]
reply=$(splinkctl --json send --node 0 01 02 00 00 00 00 10 01)
echo "splinkctl (i386) send: $reply"
grep -q '"rc_name":"RC_SUCCESS"' <<<"$reply"
RUN
"$here/with_simulator.sh" /usr/bin/sprelay-sim 2 bash "$work/session-i386.sh"
# shellcheck disable=SC2046
dpkg --purge $(splink_packages) >/dev/null
[[ ! -e /usr/lib/i386-linux-gnu/libsplink.so.1 && ! -e /usr/bin/splinkctl ]] ||
  fail "dpkg --purge left the i386 files"

echo "deb_smoke: amd64 and i386 packages build, pass lintian and hardening-check, install, work and purge cleanly"
