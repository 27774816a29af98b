#!/bin/bash
# Runs the fault scenarios on the virtual board, prints the reliability table and keeps it in the
# README's reliability section.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
VARNEL_RELIABILITY_FILE="$rows" build/host/tests/board_tests --gtest_filter='Reliability*' --gtest_brief=1 >/dev/null
table=$( {
  echo "| Fault | Inflicted | What came out | Lost | Stack high-water |"
  echo "|---|---|---|---|---|"
  while IFS=$'\t' read -r fault inflicted outcome lost stack; do
    echo "| $fault | $inflicted | $outcome | $lost | $stack B of 1024 |"
  done < "$rows"
} )
echo "$table"
python3 - "$table" <<'PY'
import re, sys
table = sys.argv[1]
text = open("README.md").read()
block = "<!-- reliability:begin -->\n" + table + "\n<!-- reliability:end -->"
text = re.sub(r"<!-- reliability:begin -->.*?<!-- reliability:end -->", lambda m: block, text, flags=re.S)
open("README.md", "w").write(text)
PY
