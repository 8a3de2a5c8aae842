#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and uses it the way a user
# of the library would: a C program built with pkg-config, a C++ project
# with find_package (shared and static), the installed examples on their
# own, a project that asks for a version the install cannot satisfy, and the
# installed simulator and CLI. The
# programs run against the installed simulator in a private namespace.
#
# Usage: install_and_consume.sh BUILD_DIR CMAKE C_COMPILER CXX_COMPILER VERSION
set -euo pipefail
build=$1 cmake=$2 cc=$3 cxx=$4 version=$5
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/splink-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install_and_consume: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

pc_file=$(find "$prefix" -name splink.pc)
[[ -n $pc_file ]] || fail "no splink.pc installed"
libdir=$(dirname "$(dirname "$pc_file")")
for file in "$libdir/libsplink.so.1" "$libdir/libsplink.so" "$libdir/libsplink.a" \
            "$prefix/include/splink.h" "$prefix/include/splink.hpp" \
            "$libdir/cmake/splink/splinkConfigVersion.cmake" \
            "$prefix/bin/sprelay-sim" "$prefix/bin/splinkctl"; do
  [[ -e $file ]] || fail "not installed: ${file#"$prefix"/}"
done
[[ $(readlink "$libdir/libsplink.so") == libsplink.so.1 ]] || fail "libsplink.so does not link to the soname"

echo "--- pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --modversion splink) == "$version" ]] || fail "pkg-config version: $(pkg-config --modversion splink)"
! pkg-config --atleast-version=2 splink || fail "pkg-config claims version 2"
# shellcheck disable=SC2046  # pkg-config's flags are meant to split
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags splink) \
  "$here/consumer_c/consumer.c" $(pkg-config --libs splink) -o "$work/consumer_c"

echo "--- find_package"
"$cmake" -S "$here/consumer_cpp" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/cpp.log" || { cat "$work/cpp.log"; fail "configure failed"; }
"$cmake" --build "$work/cpp" >>"$work/cpp.log" || { cat "$work/cpp.log"; fail "build failed"; }
if readelf -d "$work/cpp/consumer_static" | grep -q 'libsplink'; then
  fail "the static consumer needs libsplink.so"
fi
if "$cmake" -S "$here/consumer_cpp" -B "$work/cpp2" -DCMAKE_PREFIX_PATH="$prefix" \
     -DSPLINK_WANTED_VERSION=2.0 >"$work/cpp2.log" 2>&1; then
  fail "find_package(splink 2.0) was satisfied by version $version"
fi
grep -q "splinkConfig.cmake, version: $version" "$work/cpp2.log" || { cat "$work/cpp2.log"; fail "unexpected failure"; }

echo "--- the installed examples (the demo's session among them), on their own against the install"
cp -r "$prefix/share/doc/splink/examples" "$work/examples-src"
"$cmake" -S "$work/examples-src" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/examples.log" &&
  "$cmake" --build "$work/examples" >>"$work/examples.log" ||
  { cat "$work/examples.log"; fail "the examples do not build against the install"; }

echo "--- the installed programs against the installed simulator"
cat >"$work/run_all.sh" <<RUN
set -e
"$work/consumer_c" 2
"$work/cpp/consumer_shared" 1
"$work/cpp/consumer_static" 0
"$prefix/bin/splinkctl" nodes
"$work/examples/send_command" 1
"$work/examples/demo/splink-demo-session"
RUN
LD_LIBRARY_PATH=$libdir "$here/with_simulator.sh" "$prefix/bin/sprelay-sim" 2 bash "$work/run_all.sh"
echo "install_and_consume: all checks passed"
