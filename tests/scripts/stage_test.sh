#!/bin/bash
# What a make step prints: one line when it succeeds (plus the lines asked for), its whole output
# less the hidden lines when it fails, everything with VERBOSE=1. The output is compared by bash
# itself, without a process for each look.
set -uo pipefail
shopt -s extglob
top=$(cd "${0%/*}/../.." && pwd)  # always started by a path
stage=$top/scripts/stage.sh
export VARNEL_DEPS_TRACE=0
step='echo "[ 50%] Building CXX object x.o"; echo "test #1 Passed"; echo "memory: 10 of 20"; echo "error: it broke"; exit $0'
failures=0
# case | exit status of the step | VERBOSE | lines expected, joined by "|"
while IFS='|' read -r name status verbose want; do
  mapfile -t lines < <(VERBOSE=$verbose "$stage" stage-test --show '^memory' --hide 'Passed' -- sh -c "$step" "$status" 2>&1)
  lines=("${lines[@]//\(*([0-9]) s/(N s}")  # the time the step took
  got=$(IFS='|'; echo "${lines[*]}")
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: printed '$got', expected '$want'"
    failures=$((failures + 1))
  fi
done <<'CASES'
success|0|0|stage-test  ok (N s)|memory: 10 of 20
failure|3|0|[ 50%] Building CXX object x.o|memory: 10 of 20|error: it broke|stage-test  FAILED (N s; the whole output is in build/logs/stage-test.log)
verbose success|0|1|[ 50%] Building CXX object x.o|test #1 Passed|memory: 10 of 20|error: it broke|stage-test  ok (N s)|memory: 10 of 20
CASES
# The step's exit status is make's.
VERBOSE=0 "$stage" stage-test -- sh -c 'exit 3' >/dev/null 2>&1
[ $? -eq 3 ] || { echo "FAIL: exit status not passed on"; failures=$((failures + 1)); }
rm -f "$top/build/logs/stage-test.log"
[ "$failures" -eq 0 ] && echo "stage: all cases passed"
exit $((failures != 0))
