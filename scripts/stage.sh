#!/bin/bash
# Runs one step of the build or the tests and prints one line for it. The step's whole output goes
# to build/logs/NAME.log and is printed only when the step fails, or as it comes with VERBOSE=1.
# The step runs under scripts/deps-trace.sh, which records what it reads for make check-deps.
#   scripts/stage.sh NAME [--show REGEX] [--hide REGEX] -- COMMAND...
#     --show REGEX  output lines printed after the step's line even when it succeeds
#     --hide REGEX  output lines left out when a failed step's output is printed
set -uo pipefail
# The tree's top, without a subshell: always started by a path.
CDPATH= cd -- "${0%/*}/.." && root=$PWD && cd -- "$OLDPWD" || exit 2
name=$1
shift
show=
hide=
while [ $# -gt 0 ]; do
  case $1 in
    --show) show=$2; shift 2 ;;
    --hide) hide=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "stage.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

[ -d "$root/build/logs" ] || mkdir -p "$root/build/logs"
log=$root/build/logs/$name.log
start=$SECONDS
if [ "${VERBOSE:-0}" != 0 ]; then
  "$root/scripts/deps-trace.sh" "$name" "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
else
  "$root/scripts/deps-trace.sh" "$name" "$@" >"$log" 2>&1
  status=$?
fi
took="$((SECONDS - start)) s"

if [ "$status" -eq 0 ]; then
  printf '%-11s ok (%s)\n' "$name" "$took"
  # The lines asked for, matched by bash itself rather than a grep process.
  if [ -n "$show" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
      [[ $line =~ $show ]] && printf '%s\n' "$line"
    done <"$log"
  fi
else
  if [ "${VERBOSE:-0}" = 0 ]; then
    if [ -n "$hide" ]; then grep -Ev -- "$hide" "$log"; else cat "$log"; fi
  fi
  printf '%-11s FAILED (%s; the whole output is in %s)\n' "$name" "$took" "${log#"$root"/}"
fi
exit "$status"
