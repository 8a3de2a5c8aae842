#!/usr/bin/env bash
# Checks how the Python package gets installed, without touching any segment:
#   - `pip install --target` from the checkout, offline and with no build
#     dependency (the in-tree backend), and again from the sdist it builds;
#   - the CMake install rule of the component "python";
# and that each installed copy imports, finding libsplink.so.1 through the
# dynamic linker's search (LD_LIBRARY_PATH), with the project's version.
#
# Usage: check_package.sh BUILD_DIR CMAKE VERSION LIBRARY_DIR
set -euo pipefail
build=$1 cmake=$2 version=$3 library_dir=$4
python_dir=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
work=$(mktemp -d /tmp/splink-python-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }
export PYTHONDONTWRITEBYTECODE=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INDEX=1

# Imports the copy under $1 and prints where it came from and its version.
check_import() {
  local site=$1 output
  output=$(env -u SPLINK_LIBRARY LD_LIBRARY_PATH="$library_dir" PYTHONPATH="$site" \
    "$python" -I -c 'import sys; sys.path.insert(0, sys.argv[1]); import libsplink
print(libsplink.__file__); print(libsplink.__version__); print(libsplink._lib._name)' "$site") ||
    fail "the copy in $site does not import"
  [[ $(sed -n 1p <<<"$output") == "$site/libsplink/__init__.py" ]] || fail "imported from elsewhere: $output"
  [[ $(sed -n 2p <<<"$output") == "$version" ]] || fail "version $(sed -n 2p <<<"$output"), expected $version"
  [[ $(sed -n 3p <<<"$output") == libsplink.so.1 ]] || fail "loaded $(sed -n 3p <<<"$output")"
}

expect_package_files() {
  local site=$1 file
  for file in __init__.py _codes.py _events.py _heartbeat.py _library.py _message.py _node.py _signals.py py.typed; do
    [[ -f $site/libsplink/$file ]] || fail "not installed: ${site#"$work"/}/libsplink/$file"
  done
  [[ ! -e $site/tests && ! -e $site/libsplink/tests ]] || fail "the tests were installed"
}

echo "--- pip install --target from the checkout"
find "$python_dir" | sort >"$work/tree.before"
"$python" -m pip install --quiet --no-deps --target "$work/pip" "$python_dir" 2>"$work/pip.log" ||
  { cat "$work/pip.log"; fail "pip install failed"; }
expect_package_files "$work/pip"
[[ -f $work/pip/libsplink-$version.dist-info/METADATA ]] || fail "no dist-info for version $version"
check_import "$work/pip"
find "$python_dir" | sort >"$work/tree.after"
diff "$work/tree.before" "$work/tree.after" >"$work/tree.diff" ||
  fail "the build changed the source tree: $(cat "$work/tree.diff")"

echo "--- the sdist builds the same package"
"$python" -c 'import sys; sys.path.insert(0, sys.argv[1] + "/build_backend"); import splink_build
print(splink_build.build_sdist(sys.argv[2]))' "$python_dir" "$work" >"$work/sdist.name"
sdist=$work/$(cat "$work/sdist.name")
[[ $sdist == */libsplink-$version.tar.gz ]] || fail "sdist named $sdist"
"$python" -m pip install --quiet --no-deps --target "$work/from-sdist" "$sdist" 2>"$work/sdist.log" ||
  { cat "$work/sdist.log"; fail "pip install of the sdist failed"; }
expect_package_files "$work/from-sdist"
check_import "$work/from-sdist"

echo "--- cmake --install --component python"
"$cmake" --install "$build" --component python --prefix "$work/prefix" >"$work/install.log"
site=$(sed -n 's|.*Installing: \(.*\)/libsplink/__init__.py$|\1|p' "$work/install.log")
[[ $site == "$work/prefix/lib/python3/site-packages" ]] || fail "installed under ${site:-nothing}"
expect_package_files "$site"
outside=$(grep -E '(Installing|Up-to-date): ' "$work/install.log" | grep -v -e "$site/libsplink/" -e "$site/libsplink$" || true)
[[ -z $outside ]] || fail "the component installs more than the module: $outside"
check_import "$site"
echo "check_package: all checks passed"
