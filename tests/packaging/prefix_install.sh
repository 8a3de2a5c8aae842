#!/usr/bin/env bash
# Installs a build tree into a temporary prefix (a build configured for
# another prefix) and inspects what landed there; runs nothing that touches
# the segment or the lock directory:
#   - the systemd units name the prefix's splinkctl, settings file and
#     operator's guide, carry the derived timeouts and pass systemd-analyze
#     verify;
#   - the operator's guide and the JSON Schemas are installed, unchanged;
#   - python3 imports the module with only the setup README.md documents for
#     a prefix (its "Into a prefix" export lines; the import loads no library);
#   - every example and the demo's files are installed, unchanged;
#   - the alert rules are installed when the tree has them.
#
# Usage: prefix_install.sh BUILD_DIR CMAKE SOURCE_DIR TIMEOUTS_PROGRAM
set -euo pipefail
build=$1 cmake=$2 source=$3 timeouts=$4
work=$(mktemp -d /tmp/splink-prefix.XXXXXX)
trap 'rm -rf "$work"' EXIT
# README.md's prefix is $HOME/.local: a home of our own makes its lines usable.
home=$work/home
prefix=$home/.local
failures=0
fail() {
  echo "prefix_install: $*" >&2
  failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; exit 1; }

# The units: one per template and timer of tools/systemd, each path of
# splink's own files under the prefix and present there.
check_units() {
  local units=$prefix/lib/systemd/system name unit
  local guide=$prefix/share/doc/splink-tools/operations.md
  for unit in "$source"/tools/systemd/*.in; do
    name=$(basename "${unit%.in}")
    [[ -f $units/$name ]] || fail "unit not installed: $name"
    grep -qxF "Documentation=man:splinkctl(1) file:$guide" "$units/$name" ||
      fail "$name: Documentation= does not name the man page and $guide"
  done
  for unit in "$units"/*.service; do
    name=$(basename "$unit")
    ! grep -n '@[A-Za-z_]*@' "$unit" || fail "$name: placeholder left unfilled"
    [[ $(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit") == "$prefix/bin/splinkctl" ]] ||
      fail "$name: ExecStart does not name $prefix/bin/splinkctl"
    # Every mention of splinkctl or the settings file, in any setting.
    grep -v '^#' "$unit" | grep -oE -- '-?/[^ =]*(splinkctl|default/splink)\b' |
      while read -r path; do
        [[ ${path#-} == "$prefix"/* && -e ${path#-} ]] || echo "$name: $path is not the prefix's"
      done | grep . >&2 && failures=$((failures + 1))
  done
  grep -q "^EnvironmentFile=-$prefix/etc/default/splink\$" "$units/splink-eventlog@.service" ||
    fail "splink-eventlog@.service does not read $prefix/etc/default/splink"
  bash "$source/tools/systemd/check_units.sh" timeouts "$units" "$source/tools/systemd" \
    "$timeouts" >"$work/timeouts.log" 2>&1 || { cat "$work/timeouts.log"; fail "timeouts"; }
  bash "$source/tools/systemd/verify_units.sh" "$units" "$prefix/etc/default/splink" \
    >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
}

# The export lines of README.md's "Into a prefix", in a clean environment.
check_python() {
  local setup=$work/setup.sh found
  sed -n '/^### Into a prefix/,/^##/p' "$source/README.md" | sed -n 's/^ *\(export .*\)/\1/p' \
    >"$setup"
  grep -q '^export PYTHONPATH=' "$setup" || fail "README.md documents no PYTHONPATH for a prefix"
  found=$(cd "$work" && env -i HOME="$home" PATH=/usr/bin:/bin bash -c \
    ". '$setup' && python3 -c 'import libsplink; print(libsplink.__file__)'" 2>&1) ||
    fail "import libsplink with README.md's setup: $found"
  [[ $found == "$prefix"/lib/*/libsplink/__init__.py ]] || fail "import libsplink found $found"
}

# Everything of examples/ but the tree's test harness; README.installed.md
# as the README.
check_examples() {
  local installed=$prefix/share/doc/splink/examples file
  (cd "$source/examples" && find . -type f ! -path './tests/*' ! -name run_example.sh \
    ! -name 'README*.md' ! -path '*/__pycache__/*' | sort) >"$work/examples.expected"
  echo ./README.md >>"$work/examples.expected"
  (cd "$installed" && find . -type f | sort) >"$work/examples.installed"
  sort -o "$work/examples.expected" "$work/examples.expected"
  diff -u "$work/examples.expected" "$work/examples.installed" >&2 ||
    fail "the installed examples differ from examples/ (- missing, + extra)"
  while read -r file; do
    local origin=$source/examples/$file
    [[ $file != ./README.md ]] || origin=$source/examples/README.installed.md
    [[ ! -f $installed/$file ]] || cmp -s "$origin" "$installed/$file" || fail "changed: $file"
  done <"$work/examples.expected"
  [[ -f $installed/demo/demo_session.c && -f $installed/demo/responses.json ]] ||
    fail "the demo's session is not installed"
}

# The guide where the units and the man page point, and every schema of
# docs/schema under share/splink/schema, unchanged.
check_operator_docs() {
  local schemas=$prefix/share/splink/schema schema
  cmp -s "$source/docs/operations.md" "$prefix/share/doc/splink-tools/operations.md" ||
    fail "docs/operations.md is not installed as share/doc/splink-tools/operations.md"
  (cd "$source/docs/schema" && ls -- *.schema.json) >"$work/schemas.expected"
  [[ -s $work/schemas.expected ]] || fail "docs/schema holds no schema"
  (cd "$schemas" 2>/dev/null && ls) >"$work/schemas.installed" || true
  diff -u "$work/schemas.expected" "$work/schemas.installed" >&2 ||
    fail "the installed schemas differ from docs/schema (- missing, + extra)"
  while read -r schema; do
    [[ ! -f $schemas/$schema ]] || cmp -s "$source/docs/schema/$schema" "$schemas/$schema" ||
      fail "changed: schema $schema"
  done <"$work/schemas.expected"
}

check_alerts() {
  local rules=tools/prometheus/splink-alerts.yml installed=$prefix/share/splink/prometheus
  if [[ -f $source/$rules ]]; then
    cmp -s "$source/$rules" "$installed/splink-alerts.yml" || fail "$rules is not installed"
  else
    [[ ! -e $installed/splink-alerts.yml ]] || fail "alert rules installed without a source"
  fi
}

check_units
check_python
check_examples
check_operator_docs
check_alerts
if ((failures > 0)); then
  echo "prefix_install: $failures problem(s)" >&2
  exit 1
fi
echo "prefix_install: units, Python module, examples, guide and schemas are the prefix's"
