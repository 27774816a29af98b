#!/usr/bin/env bash
# The install step on a machine that lacks a package: run by a user who cannot install it, and with
# the package archive out of reach. Either way `make` stops with a message that names the package
# and the command to install it, and leaves no out/ behind. The machine's own apt set-up is not
# touched: the archive case runs apt with a configuration of its own (APT_CONFIG) and no locks.
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A copy of the tree's build entry points whose package list has one package no archive has.
tree() {
  local dir=$work/$1
  mkdir -p "$dir"
  cp -r "$src/Makefile" "$src/CMakeLists.txt" "$src/CMakePresets.json" "$src/scripts" "$dir/"
  sed -i 's/^  make cmake/  varnel-absent-package make cmake/' "$dir/scripts/install-deps.sh"
  grep -q varnel-absent-package "$dir/scripts/install-deps.sh" || fail "could not add a package to the list"
  chmod -R a+rwX "$dir"
  echo "$dir"
}

# expect CASE DIR OUTPUT-FILE STATUS PATTERN...
expect() {
  local name=$1 dir=$2 out=$3 status=$4
  shift 4
  [ "$status" -ne 0 ] || fail "$name: make succeeded"
  for pattern in "$@"; do
    grep -qE -- "$pattern" "$out" || fail "$name: no line matching '$pattern' in: $(cat "$out")"
  done
  [ ! -e "$dir/out" ] || fail "$name: out/ was created"
  [ ! -e "$dir/build" ] || fail "$name: build/ was created"
}

# Nothing missing: the real script says nothing, looking at the packages (in a copy without the
# record of an earlier look) and trusting that record.
plain=$work/plain
mkdir -p "$plain"
cp -r "$src/scripts" "$plain/"
for run in look record; do
  out=$("$plain/scripts/install-deps.sh" 2>&1) || fail "install-deps.sh failed on this machine ($run): $out"
  [ -z "$out" ] || fail "install-deps.sh printed with nothing missing ($run): $out"
  [ -e "$plain/build/.install-deps-ok" ] || fail "no record of the look that found everything ($run)"
done

# Not root, no sudo (or sudo that needs a password, with no terminal).
dir=$(tree user)
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  as_user=()
fi
# The two cases run side by side, each in a tree of its own.
(cd "$dir" && "${as_user[@]}" env PATH=/usr/bin:/bin make </dev/null >"$work/user.txt" 2>&1) &
user_run=$!
user_dir=$dir

# A list changed since the last look that found every package: it is looked at again.
dir=$(tree changed)
mkdir -p "$dir/build"
# Newer than dpkg's status, older than the changed list.
touch -d "@$(($(stat -c %Y /var/lib/dpkg/status) + 1))" "$dir/build/.install-deps-ok"
chmod -R a+rwX "$dir/build"
(cd "$dir" && "${as_user[@]}" env PATH=/usr/bin:/bin scripts/install-deps.sh </dev/null >"$work/changed.txt" 2>&1) &
changed_run=$!
changed_dir=$dir

# The archive is out of reach (a closed port on loopback), as root.
if [ "$(id -u)" -eq 0 ]; then
  dir=$(tree offline)
  apt=$work/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts"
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

wait "$user_run"
expect "unprivileged" "$user_dir" "$work/user.txt" $? \
  'not running as root' 'missing Debian packages: varnel-absent-package$' \
  'apt-get install --no-install-recommends varnel-absent-package'
wait "$changed_run"
[ $? -ne 0 ] || fail "changed list: install-deps.sh succeeded"
grep -q 'missing Debian packages: varnel-absent-package$' "$work/changed.txt" ||
  fail "changed list: the new package is not named: $(cat "$work/changed.txt")"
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
