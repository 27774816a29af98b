#!/bin/bash
# The install step on a machine that lacks a package: run by a user who cannot install it, and with
# the package archive out of reach. Either way `make` stops with a message that names the package
# and the command to install it, and leaves no out/ behind. The machine's own apt set-up is not
# touched: the archive case runs apt with a configuration of its own (APT_CONFIG) and no locks.
# Process starts are dear on the machines this runs on: the checks of the outputs are bash's own.
set -uo pipefail
src=$(cd "${0%/*}/../.." && pwd)  # always started by a path
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
root=
[ "$EUID" -ne 0 ] || root=yes

# The tree's build entry points, whose package list has one package no archive has: made once,
# copied for each case below.
absent=$work/absent
mkdir -p "$absent" "$work/plain"
cp -r "$src/Makefile" "$src/CMakeLists.txt" "$src/CMakePresets.json" "$src/scripts" "$absent/"
script=$(<"$absent/scripts/install-deps.sh")
[[ $script == *$'\n  make cmake'* ]] || fail "could not add a package to the list"
printf '%s\n' "${script/$'\n  make cmake'/$'\n  varnel-absent-package make cmake'}" >"$absent/scripts/install-deps.sh"
# has_line FILE PATTERN: a line of FILE matches the extended regular expression PATTERN.
has_line() {
  local line
  while IFS= read -r line; do
    [[ $line =~ $2 ]] && return 0
  done <"$1"
  return 1
}

# expect CASE DIR OUTPUT-FILE STATUS PATTERN...: make failed, printed a line matching each
# pattern, and left neither out/ nor build/.
expect() {
  local name=$1 dir=$2 out=$3 status=$4 pattern
  shift 4
  [ "$status" -ne 0 ] || fail "$name: make succeeded"
  for pattern in "$@"; do
    has_line "$out" "$pattern" || fail "$name: no line matching '$pattern' in: $(<"$out")"
  done
  [ ! -e "$dir/out" ] || fail "$name: out/ was created"
  [ ! -e "$dir/build" ] || fail "$name: build/ was created"
}

# The trees of the cases, open to the user who runs some of them.
user_dir=$work/user changed_dir=$work/changed dir=$work/offline
cp -r "$absent" "$user_dir"
cp -r "$absent" "$changed_dir"
# A list changed since the last look that found every package: it is looked at again. The record
# is newer than dpkg's status, older than the changed list. (apt's folders: the offline case's.)
apt=$work/apt
mkdir -p "$changed_dir/build" "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts"
touch -r /var/lib/dpkg/status -d '+1 second' "$changed_dir/build/.install-deps-ok"
[ -z "$root" ] || cp -r "$absent" "$dir"
chmod -R a+rwX "$work"

# Not root, no sudo (or sudo that needs a password, with no terminal).
if [ -n "$root" ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  as_user=()
fi
# The cases run side by side, each in a tree of its own.
(cd "$user_dir" && PATH=/usr/bin:/bin "${as_user[@]}" make </dev/null >"$work/user.txt" 2>&1) &
user_run=$!
(cd "$changed_dir" && PATH=/usr/bin:/bin "${as_user[@]}" scripts/install-deps.sh </dev/null >"$work/changed.txt" 2>&1) &
changed_run=$!

# The archive is out of reach (a closed port on loopback), as root.
if [ -n "$root" ]; then
  echo "deb http://127.0.0.1:9/debian stable main" >"$apt/sources.list"
  cat >"$apt/apt.conf" <<CONF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/parts";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
Debug::NoLocking "true";
Acquire::Retries "0";
CONF
  (cd "$dir" && APT_CONFIG=$apt/apt.conf make </dev/null >"$work/offline.txt" 2>&1) &
  offline_run=$!
else
  echo "skipped the unreachable-archive case: it needs root"
fi

# Nothing missing: the real script says nothing, looking at the packages (in a copy without the
# record of an earlier look) and trusting that record.
plain=$work/plain
cp -r "$src/scripts" "$plain/"
for run in look record; do
  out=$("$plain/scripts/install-deps.sh" 2>&1) || fail "install-deps.sh failed on this machine ($run): $out"
  [ -z "$out" ] || fail "install-deps.sh printed with nothing missing ($run): $out"
  [ -e "$plain/build/.install-deps-ok" ] || fail "no record of the look that found everything ($run)"
done

wait "$user_run"
expect "unprivileged" "$user_dir" "$work/user.txt" $? \
  'not running as root' 'missing Debian packages: varnel-absent-package$' \
  'apt-get install --no-install-recommends varnel-absent-package'
wait "$changed_run"
[ $? -ne 0 ] || fail "changed list: install-deps.sh succeeded"
has_line "$work/changed.txt" 'missing Debian packages: varnel-absent-package$' ||
  fail "changed list: the new package is not named: $(<"$work/changed.txt")"
[ ! -e "$changed_dir/out" ] || fail "changed list: out/ was created"
if [ -n "${offline_run:-}" ]; then
  wait "$offline_run"
  expect "offline" "$dir" "$work/offline.txt" $? \
    'archive cannot be reached' 'missing Debian packages: varnel-absent-package$' \
    'apt-get install --no-install-recommends varnel-absent-package'
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "install-deps: all cases passed"
