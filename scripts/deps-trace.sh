#!/bin/bash
# Runs COMMAND and adds every file it opened and every program it started, in all its processes, to
# build/deps/NAME.files, which make check-deps maps to Debian packages.
# The recording (scripts/deps-watch.py) does not stop the processes: they run in a mount namespace of
# their own whose mounts fanotify watches, so what other programs on the machine open meanwhile is not
# recorded. Where that is not allowed (a container without CAP_SYS_ADMIN), COMMAND runs under strace,
# which stops each process at its open and exec calls and at each new process or thread.
# VARNEL_DEPS_TRACE chooses:
#   1 (the default)  fanotify, or strace where fanotify cannot be used
#   strace           strace
#   no-ptrace        fanotify, or untraced: for a step that cannot run under ptrace (LeakSanitizer,
#                    libFuzzer)
#   0                untraced; make check-deps then still sees what the step's binaries load (ldd)
#   scripts/deps-trace.sh NAME COMMAND...
set -uo pipefail
# The tree's top, without a subshell: always started by a path.
CDPATH= cd -- "${0%/*}/.." && root=$PWD && cd -- "$OLDPWD" || exit 2
name=$1
shift
mode=${VARNEL_DEPS_TRACE:-1}
if [ "$mode" = 0 ] || { [ "$mode" = strace ] && ! command -v strace >/dev/null; }; then
  exec "$@"
fi
[ -d "$root/build/deps" ] || mkdir -p "$root/build/deps"
files=$root/build/deps/$name.files
if [ "$mode" != strace ]; then
  exec python3 -S "$root/scripts/deps-watch.py" "$name" "$files" "$@"
fi
raw=$(mktemp "$root/build/deps/$name.XXXXXX.strace")
trap 'rm -f "$raw"' EXIT
strace -f --seccomp-bpf -z -qq -y -s 4096 -e signal=none \
  -e trace=execve,execveat,open,openat,openat2 -o "$raw" -- "$@"
status=$?
python3 -S "$root/scripts/check-deps.py" record "$files" "$raw" "$(command -v strace)" || status=1
exit "$status"
