#!/bin/bash
# Installs what the build, the tests, the benchmarks and the reliability report need: the Debian
# packages below (as root, or through sudo), then the npm packages pinned in each package-lock.json
# of the tree. Prints nothing when everything is present.
#   scripts/install-deps.sh          install what is missing
#   scripts/install-deps.sh --list   print the Debian packages, one a line (make check-deps reads them)
set -euo pipefail
packages=(
  make cmake ninja-build g++ git pkg-config python3
  gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  libunicorn-dev libelf-dev nlohmann-json3-dev libboost-json1.81-dev libcli11-dev
  libgtest-dev googletest
  strace gdb-multiarch qemu-system-arm clang llvm lld libclang-rt-14-dev
  # gdb's Python reads setuptools' distutils-precedence.pth (and the module it names) at every start.
  python3-setuptools
  libcpp-httplib-dev libreadline-dev nodejs npm
  # The browser test's chromium; its GPU process reads libwayland-client through the Vulkan loader.
  chromium-headless-shell libwayland-client0
)
if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
# The tree's top, without a process for dirname: $0 is scripts/install-deps.sh, or a bare name when
# started from scripts/ itself.
case $0 in */*) cd "${0%/*}/.." ;; *) cd .. ;; esac

say() { echo "install-deps: $*" >&2; }

# Explains what is missing and how to install it by hand, then fails.
give_up() {
  say "$1"
  say "missing Debian packages: ${missing[*]}"
  say "install them as root with:"
  say "  apt-get update && apt-get install --no-install-recommends ${missing[*]}"
  exit 1
}

# Written once every listed package is there. Newer than dpkg's status file, which dpkg rewrites
# whenever a package is installed or removed, and than this list, it means nothing needs a look.
stamp=build/.install-deps-ok

install_debian_packages() {
  if [ "$stamp" -nt /var/lib/dpkg/status ] && [ "$stamp" -nt scripts/install-deps.sh ]; then
    return 0
  fi
  # The listed packages that are neither installed nor provided by one installed (e.g. a nodejs
  # that brings its own npm), in the listed order: one pass of awk over dpkg's list, in which each
  # installed package's line gives its name and what it provides, versions left out.
  mapfile -t missing < <(
    dpkg-query -W -f='${db:Status-Abbrev} ${Package}, ${Provides}\n' 2>/dev/null | awk -v listed="${packages[*]}" '
      /^ii/ { sub(/^ii */, ""); gsub(/ *\([^)]*\)/, ""); gsub(/ /, ""); n = split($0, names, ",")
              for (i = 1; i <= n; i++) if (names[i] != "") have[names[i]] = 1 }
      END   { n = split(listed, want, " "); for (i = 1; i <= n; i++) if (!(want[i] in have)) print want[i] }')
  if [ ${#missing[@]} -eq 0 ]; then
    [ -d build ] || mkdir build
    : >"$stamp"  # created, or its time brought up to now
    return 0
  fi

  local sudo=()
  if [ "$EUID" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      give_up "not running as root, and sudo is not available"
    elif ! sudo -n true 2>/dev/null && ! [ -t 0 ]; then
      give_up "not running as root, and sudo asks for a password without a terminal to type it on"
    fi
    sudo=(sudo)
  fi
  say "installing ${missing[*]} (takes a few minutes on a new machine)"
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  export DEBIAN_FRONTEND=noninteractive
  # apt-get update only warns when the archive is out of reach; its words tell.
  if ! "${sudo[@]}" apt-get update -q >"$log" 2>&1 \
     || grep -qE '^(W: Failed to fetch|E: )' "$log" \
     || ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    grep -E '^(W|E): ' "$log" | sed 's/^/  apt-get: /' >&2 || true
    if grep -qE 'Failed to fetch|Could not (resolve|connect)|Temporary failure|Unable to connect|Connection failed' "$log"; then
      give_up "the Debian package archive cannot be reached"
    fi
    give_up "apt-get failed"
  fi
  say "installed ${missing[*]}"
}

# npm ci in each folder of ours with a lockfile, unless its node_modules is newer than the lockfile.
install_npm_packages() {
  local lock dir
  while IFS= read -r lock; do
    dir=${lock%/*}  # find prints ./DIR/package-lock.json
    [ "$dir/node_modules/.package-lock.json" -nt "$lock" ] && continue
    grep -q '"node_modules/' "$lock" || continue   # pins nothing
    say "npm ci in $dir"
    local out
    if ! out=$(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error 2>&1); then
      echo "$out" >&2
      say "npm ci failed in $dir: the npm registry may be out of reach"
      exit 1
    fi
  done < <(find . -path ./build -prune -o -path ./out -prune -o -name node_modules -prune \
             -o -name package-lock.json -print)
}

install_debian_packages
install_npm_packages
