#!/usr/bin/env bash
# Runs COMMAND under strace and adds every file it opened and every program it started to
# build/deps/NAME.files, which make check-deps maps to Debian packages. Only open and exec calls
# stop the traced processes, so the command runs at nearly full speed.
# VARNEL_DEPS_TRACE=0 runs COMMAND untraced, for a step that cannot run under ptrace (LeakSanitizer,
# a nested strace); make check-deps then still sees what its binaries load through ldd.
#   scripts/deps-trace.sh NAME COMMAND...
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=$1
shift
if [ "${VARNEL_DEPS_TRACE:-1}" = 0 ] || ! command -v strace >/dev/null; then
  exec "$@"
fi
mkdir -p "$root/build/deps"
raw=$(mktemp "$root/build/deps/$name.XXXXXX.strace")
trap 'rm -f "$raw"' EXIT
strace -f --seccomp-bpf -z -qq -y -s 4096 -e signal=none \
  -e trace=execve,execveat,open,openat,openat2 -o "$raw" -- "$@"
status=$?
python3 "$root/scripts/check-deps.py" record "$root/build/deps/$name.files" "$raw" \
  "$(command -v strace)" || status=1
exit "$status"
