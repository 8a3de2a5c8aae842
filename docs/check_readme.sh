#!/usr/bin/env bash
# Checks README.md's quick path against the tree:
#   setup  its set-up section gives exactly two commands, the demo's and the
#          test command, each a script of the tree, and .ci/run runs that
#          same test command;
#   first  its quick start's first command against the simulator runs inside
#          the namespace script, with BUILD_DIR's tools in place of the
#          demo's, and gets the node count and a reply.
# Usage: check_readme.sh setup SOURCE_DIR
#        check_readme.sh first SOURCE_DIR BUILD_DIR
set -euo pipefail
mode=$1 source=$2
readme=$source/README.md
fail() { echo "check_readme: $*" >&2; exit 1; }

# The indented command lines of the section that starts with the heading $1.
commands_of() {
  sed -n "/^## $1\$/,/^## /p" "$readme" | sed -n 's/^    \(.*[^ ]\)$/\1/p'
}

check_setup() {
  local commands ci
  mapfile -t commands < <(commands_of "Set-up on a fresh Debian machine")
  ((${#commands[@]} == 2)) ||
    fail "the set-up section gives ${#commands[@]} commands, not 2: ${commands[*]}"
  [[ ${commands[0]} == "bash scripts/demo.sh" ]] || fail "the first set-up command is not the demo: ${commands[0]}"
  for command in "${commands[@]}"; do
    [[ -f $source/${command#bash } ]] || fail "the set-up command runs no script of the tree: $command"
  done
  ci=$(sed -n 's/^exec \(.*\)$/\1/p' "$source/.ci/run")
  [[ $ci == "${commands[1]}" ]] || fail ".ci/run runs '$ci', the README's test command is '${commands[1]}'"
  echo "check_readme: two set-up commands (${commands[*]}); .ci/run runs the second"
}

check_first() {
  local build line output
  build=$(cd "$3" && pwd)
  line=$(commands_of "Quick start" | grep -m1 'in_private_namespace.sh') ||
    fail "the quick start shows no command inside the namespace script"
  # shellcheck disable=SC2016 # the README's text, literally
  [[ $line == *'$PWD/build-demo/tools/'* ]] || fail "the quick start's command does not use the demo's tools: $line"
  line=${line//\$PWD\/build-demo/$build}
  output=$(cd "$source" && timeout 60 bash -c "$line" 2>&1) || fail "the quick start's command failed: $output"
  echo "$output"
  grep -q '^SpCount 2 (RC_SUCCESS); relay service pid [0-9]* alive$' <<<"$output" ||
    fail "the quick start's command printed no node count"
  grep -q '^RC_SUCCESS  reply ' <<<"$output" || fail "the quick start's command got no reply"
}

case $mode in
  setup) check_setup ;;
  first) check_first "$@" ;;
  *) fail "unknown mode $mode" ;;
esac
