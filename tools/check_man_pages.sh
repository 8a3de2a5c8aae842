#!/usr/bin/env bash
# Checks a tool's man page against the tool's own --help:
#   - every long option that `TOOL --help` or `TOOL SUBCOMMAND --help` shows
#     appears in the man page, and every long option the man page mentions
#     (outside EXAMPLES and SEE ALSO, which may show other programs' options)
#     appears in some --help;
#   - every subcommand that --help lists is named in the man page;
#   - every exit status the help lists (`TOOL help exit-codes` where the tool
#     has it) is a row of the page's EXIT STATUS;
#   - the page renders without warnings (groff, else man; skipped, with a
#     note, when neither is installed).
#
# Usage: check_man_pages.sh TOOL MANPAGE
#        check_man_pages.sh --self-test TOOL MANPAGE
# The self-test shows that the check can fail: it must pass on MANPAGE, and
# fail, naming the culprit, on copies with one option removed (each option of
# --help in turn), without an exit status's row, with an option --help does
# not know, and with a macro that does not render.
#
# Exit status: 0 the page agrees, 1 it does not, 2 usage or tool failure.
set -euo pipefail

die() {
  echo "check_man_pages: $*" >&2
  exit 2
}

# The subcommand names in the "Subcommands:" section of a CLI11 help text.
subcommands_of() {
  awk '/^Subcommands:$/ { inside = 1; next }
       inside && /^$/ { inside = 0 }
       inside && /^  [a-z]/ { print $1 }'
}

# All help texts of the tool: its own, one per subcommand, and its list of
# exit statuses when it has one apart.
all_help() {
  local tool=$1 command
  "$tool" --help || die "$tool --help failed"
  for command in $("$tool" --help | subcommands_of); do
    "$tool" "$command" --help || die "$tool $command --help failed"
  done
  "$tool" help exit-codes 2>/dev/null || true
}

# The exit statuses in help texts: rows such as "   5  the relay service ...".
exit_statuses_of() { grep -oE '^ {2,3}[0-9]{1,3} {2,3}[A-Za-z(-]' | awk '{ print $1 }' | sort -u; }

# The rows (".TP" then ".B N") of a page's EXIT STATUS section.
man_exit_statuses() {
  awk '/^\.SH/ { inside = ($0 ~ /EXIT STATUS/) }
       inside && previous == ".TP" && /^\.B [0-9]+$/ { print $2 }
       { previous = $0 }' "$1" | sort -u
}

long_options() { grep -oE -- '--[a-z][a-z0-9]*(-[a-z0-9]+)*' | sort -u; }

# The page's text with the roff escapes that can sit inside an option name
# undone, and without comments, EXAMPLES and SEE ALSO.
man_text() {
  sed -e '/^[.'\'']\\"/d' \
    -e 's/\\f\[[^]]*\]//g; s/\\f([A-Z][A-Z]//g; s/\\f[A-Z1-4P]//g' \
    -e 's/\\-/-/g; s/\\~/ /g; s/\\[&%:]//g' "$1" |
    awk '/^\.SH/ { skip = ($0 ~ /EXAMPLES|SEE ALSO/) } !skip'
}

have_renderer() { command -v groff >/dev/null || command -v man >/dev/null; }

# What the renderer says about the page; nothing when it renders cleanly.
render_warnings() {
  if command -v groff >/dev/null; then
    groff -man -ww -z "$1" 2>&1 || true
  else
    # Only the warnings (standard error) are wanted; the page itself goes.
    # shellcheck disable=SC2069
    MANPAGER="cat" man --warnings -l "$1" 2>&1 >/dev/null || true
  fi
}

# Compares the page with the help texts `help` of a tool whose subcommands
# are `commands`; prints each disagreement and returns 1 if there is any.
compare() {
  local help=$1 commands=$2 page=$3 text status=0 option command
  text=$(man_text "$page")
  local help_options man_options
  help_options=$(long_options <<<"$help")
  man_options=$(long_options <<<"$text")
  for option in $(comm -23 <(echo "$help_options") <(echo "$man_options")); do
    echo "$page: $option is in --help but not in the man page"
    status=1
  done
  for option in $(comm -13 <(echo "$help_options") <(echo "$man_options")); do
    echo "$page: $option is in the man page but in no --help"
    status=1
  done
  for command in $commands; do
    if ! grep -qw -- "$command" <<<"$text"; then
      echo "$page: subcommand $command is not named in the man page"
      status=1
    fi
  done
  local code
  for code in $(comm -23 <(exit_statuses_of <<<"$help") <(man_exit_statuses "$page")); do
    echo "$page: exit status $code is in the help but not a row of EXIT STATUS"
    status=1
  done
  return "$status"
}

# Prints the renderer's warnings and returns 1 if there are any.
check_rendering() {
  local page=$1 warnings
  if ! have_renderer; then
    echo "$page: neither groff nor man is installed: rendering not checked"
    return 0
  fi
  warnings=$(render_warnings "$page")
  [[ -z $warnings ]] && return 0
  printf '%s: renders with warnings:\n%s\n' "$page" "$warnings"
  return 1
}

check() {
  local tool=$1 page=$2 help commands status=0
  [[ -x $tool ]] || die "$tool: not an executable"
  [[ -r $page ]] || die "$page: cannot be read"
  help=$(all_help "$tool")
  commands=$("$tool" --help | subcommands_of)
  compare "$help" "$commands" "$page" || status=1
  check_rendering "$page" || status=1
  if ((status == 0)); then
    echo "$page: agrees with $(basename "$tool") --help" \
      "($(long_options <<<"$help" | wc -l) long options)"
  fi
  return "$status"
}

# Runs `check_command` on a broken copy of a page; it must fail, and its
# report must contain `expected`.
expect_failure() {
  local expected=$1 what=$2 report
  shift 2
  if report=$("$@"); then
    echo "self-test: the check passed a page $what"
    return 1
  fi
  if ! grep -qF -- "$expected" <<<"$report"; then
    printf 'self-test: for a page %s the check did not report "%s":\n%s\n' \
      "$what" "$expected" "$report"
    return 1
  fi
}

# The page with every mention of `option` taken out, escaped or not.
without_option() {
  local option=$1 page=$2 pattern
  # Each hyphen with or without its escape; what follows must end the name.
  pattern=${option//-/'\\?-'}
  sed -E "s/${pattern}([^a-z0-9\\\\-]|\\\\[^-]|$)/\\1/g" "$page"
}

self_test() {
  local tool=$1 page=$2 work help commands failures=0 cases=0 option rendering=""
  check "$tool" "$page" || die "the page must pass before the self-test"
  help=$(all_help "$tool")
  commands=$("$tool" --help | subcommands_of)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  for option in $(long_options <<<"$help"); do
    without_option "$option" "$page" >"$work/missing.1"
    expect_failure "$option is in --help but not in the man page" "without $option" \
      compare "$help" "$commands" "$work/missing.1" || failures=$((failures + 1))
    cases=$((cases + 1))
  done
  local code
  code=$(exit_statuses_of <<<"$help" | tail -n 1)
  [[ -n $code ]] || die "the help lists no exit status"
  sed "/^\.SH EXIT STATUS/,/^\.SH/ s/^\.B ${code}\$/.B ${code}x/" "$page" >"$work/no-row.1"
  expect_failure "exit status $code is in the help but not a row of EXIT STATUS" \
    "without the row of exit status $code" compare "$help" "$commands" "$work/no-row.1" ||
    failures=$((failures + 1))
  cases=$((cases + 1))
  # In a section of its own: the last section (SEE ALSO) is not searched.
  { cat "$page"; printf '.SH MORE\n.TP\n.B \\-\\-no\\-such\\-option\nNothing.\n'; } \
    >"$work/extra.1"
  expect_failure "--no-such-option is in the man page but in no --help" \
    "with an unknown option" check "$tool" "$work/extra.1" || failures=$((failures + 1))
  if have_renderer; then
    { cat "$page"; printf '.SH BROKEN\n\\fB\\*[no-such-string]\n'; } >"$work/broken.1"
    expect_failure "renders with warnings" "that does not render cleanly" \
      check "$tool" "$work/broken.1" || failures=$((failures + 1))
    rendering=" and one that does not render"
  else
    echo "self-test: neither groff nor man is installed: rendering failure not tried"
  fi
  ((failures == 0)) || {
    echo "self-test: $failures case(s) not caught"
    return 1
  }
  echo "self-test: $cases copies of $page each without one option or an exit status's row," \
    "one with an unknown option${rendering}: all caught"
}

case ${1:-} in
  --self-test)
    (($# == 3)) || die "usage: $0 --self-test TOOL MANPAGE"
    self_test "$2" "$3"
    ;;
  *)
    (($# == 2)) || die "usage: $0 TOOL MANPAGE | --self-test TOOL MANPAGE"
    check "$1" "$2"
    ;;
esac
