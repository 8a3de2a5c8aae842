#!/usr/bin/env bash
# The bash completion offers every subcommand (and help) and, for each, every
# long option its --help lists, and nothing --help does not know; after help,
# every subcommand and exit-codes.
# Usage: completion_test.sh SPLINKCTL COMPLETION_FILE
set -uo pipefail
ctl=$1
# shellcheck source=/dev/null
source "$2"
status=0
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _splinkctl
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}
long_options() { grep -oE -- '--[a-z][a-z0-9-]*' | grep -v -- '^--$' | sort -u; }

subcommands=$("$ctl" --help |
  awk '/^Subcommands:$/ {on = 1; next} on && /^$/ {on = 0} on && /^  [a-z]/ {print $1}' | sort)
offered=$(complete_words splinkctl "" | grep -v -- '^-' | sort)
expected=$({ echo "$subcommands"; echo help; } | sort)
if [[ $expected != "$offered" ]]; then
  echo "completion offers subcommands '$offered', --help lists '$subcommands' (and help)"
  status=1
fi
# Each topic help takes must print help.
topics=$(complete_words splinkctl help "")
expected=$({ echo "$subcommands"; echo exit-codes; } | sort)
if [[ $expected != "$topics" ]]; then
  echo "after help, completion offers '$topics', not '$expected'"
  status=1
fi
for topic in $topics; do
  "$ctl" help "$topic" >/dev/null || {
    echo "splinkctl help $topic fails"
    status=1
  }
done
for sub in $subcommands; do
  # Long options of the subcommand and the global ones it also takes.
  # (the first column of each option line of the Options section).
  expected=$({ "$ctl" "$sub" --help; "$ctl" --help; } |
    awk '/^Options:$/ {on = 1; next} on && /^$/ {on = 0} on && /^  -/ {print $1}' |
    long_options)
  got=$(complete_words splinkctl "$sub" "--" | long_options)
  if [[ $expected != "$got" ]]; then
    echo "$sub: completion and --help differ:"
    diff <(echo "$expected") <(echo "$got")
    status=1
  fi
done
((status == 0)) && echo "completion_test: the completion agrees with --help"
exit $status
