#!/bin/bash
# Runs every libFuzzer harness of the fuzz build for SECONDS each (default 60), JOBS at a time
# (default 2: one a core), starting from its seed corpus in tests/fuzz/NAME/. New inputs it finds go
# to build/fuzz/corpus/NAME/; a crash, leak, input that runs over 10 s or grows the process over
# 2 GB is left in build/fuzz/findings/ and fails the run: copy it into tests/fuzz/NAME/ as a
# regression input once it is fixed. Each harness's output is in build/fuzz/logs/NAME.log.
#   scripts/fuzz.sh [SECONDS [JOBS]]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
jobs=${2:-2}
bin=$root/build/fuzz/tests/fuzz
findings=$root/build/fuzz/findings
logs=$root/build/fuzz/logs
shopt -s nullglob
harnesses=("$bin"/fuzz_*)
if [ ${#harnesses[@]} -eq 0 ]; then
  echo "fuzz.sh: no harnesses in $bin (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 1
fi
mkdir -p "$findings" "$logs"

# One harness: its summary lines, and its last lines when it failed. The outer time-out only
# catches a harness that stops answering libFuzzer's own per-input one.
fuzz_one() {
  local harness=$1 name=${1##*/fuzz_}
  local corpus=$root/build/fuzz/corpus/$name log=$logs/$name.log
  mkdir -p "$corpus"
  if timeout --kill-after=10 $((seconds + 120)) "$harness" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/$name-" \
       "$corpus" "$root/tests/fuzz/$name" >"$log" 2>&1; then
    echo "fuzz $name: $seconds s, $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") inputs," \
         "$(sed -n 's/^stat::new_units_added: *//p' "$log") new"
  else
    tail -n 40 "$log"
    echo "fuzz $name: FAILED; the input is in ${findings#"$root"/}/, the output in ${log#"$root"/}"
    return 1
  fi
}

status=0
running=0
for harness in "${harnesses[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$harness" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
