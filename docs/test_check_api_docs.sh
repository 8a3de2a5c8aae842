#!/usr/bin/env bash
# Proves that check_api_docs.sh fails where it should: it must accept the
# complete fixture header, and for each defect planted in a copy of it must
# exit 1 with a message that names the broken declaration.
#
#   test_check_api_docs.sh CHECKER FIXTURE
set -uo pipefail

checker=$1
fixture=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
total=0

fail() {
  echo "FAIL: $1"
  failed=$((failed + 1))
}

# expect_result NAME INPUT STATUS REGEX: the checker's exit status and a line
# of its output.
expect_result() {
  local name=$1 input=$2 status=$3 regex=$4 output rc
  total=$((total + 1))
  output=$(bash "$checker" "$input" 2>&1)
  rc=$?
  if [[ $rc -ne $status ]]; then
    fail "$name: exit status $rc, expected $status; output: $output"
  elif ! grep -Eq -- "$regex" <<<"$output"; then
    fail "$name: no line matching /$regex/ in: $output"
  fi
}

expect_result "complete header" "$fixture" 0 'all 4 exported declarations documented'

: >"$work/empty.h"
expect_result "header without exports" "$work/empty.h" 2 'no SPLINK_EXPORT declaration found'

# One defect per case: name | sed program applied to the fixture | expected message.
cases=(
  'missing @param|/@param\[in\] count/d|sum_bytes: no @param for parameter "count"'
  '@param for a name that is no parameter|s/@param\[out\] resultIndex/@param[out] outcome/|find_name: @param "outcome" names no parameter'
  'renamed parameter|s/int \*resultIndex);/int *found);/|find_name: no @param for parameter "found"'
  'same @param twice|s/@param\[in\] bytes .*/&\n * @param[in] bytes  Again./|sum_bytes: @param "bytes" given 2 times'
  'no @return or @retval|/@return 0\./d|take_nothing: no @return or @retval'
  'plain comment instead of a doc comment|/^\/\*\*$/{N;s/^\/\*\*\(\n \* Sums\)/\/*\1/}|sum_bytes: no /\*\* doc comment right above'
  'blank line between comment and declaration|s/^SPLINK_EXPORT int take_nothing/\n&/|take_nothing: no /\*\* doc comment right above'
  'variable without a comment|/Number of calls so far/d|call_count: no /\*\* doc comment right above'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name program regex <<<"$entry"
  broken="$work/broken.h"
  sed -e "$program" "$fixture" >"$broken"
  if cmp -s "$fixture" "$broken"; then
    total=$((total + 1))
    fail "$name: the sed program changed nothing, so the case tests nothing"
    continue
  fi
  expect_result "$name" "$broken" 1 "$regex"
done

echo "check_api_docs self-test: $total cases, $failed failed"
[[ $failed -eq 0 ]]
