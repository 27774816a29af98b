#!/usr/bin/env bash
# Runs every libFuzzer harness of the fuzz build for SECONDS each (default 60), starting from its seed
# corpus in tests/fuzz/NAME/. New inputs it finds go to build/fuzz/corpus/NAME/; a crash, leak or
# timeout is left in build/fuzz/findings/ and fails the run: copy it into tests/fuzz/NAME/ as a
# regression input once it is fixed.
#   scripts/fuzz.sh [SECONDS]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
bin=$root/build/fuzz/tests/fuzz
status=0
shopt -s nullglob
harnesses=("$bin"/fuzz_*)
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "fuzz.sh: no harnesses in $bin (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 1
fi
for harness in "${harnesses[@]}"; do
  name=${harness##*/fuzz_}
  corpus=$root/build/fuzz/corpus/$name
  findings=$root/build/fuzz/findings
  mkdir -p "$corpus" "$findings"
  echo "fuzz $name: $seconds s"
  if ! "$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="$findings/$name-" "$corpus" "$root/tests/fuzz/$name" 2>&1 | tail -n 40; then
    echo "fuzz $name: FAILED; the input is in $findings/"
    status=1
  fi
done
exit $status
