#!/usr/bin/env bash
# `oskeltl filter` against jq on the same generated CLEF file: two filters, one pinned core,
# the two programs alternating, each run once per filter. Reports MB/s (10^6 bytes), lines/s,
# the match counts (which must be equal) and the ratio.
#
#   bench/filter_vs_jq.sh [EVENTS=1000000] [CPU=2]
set -euo pipefail
cd "$(dirname "$0")/.."
events="${1:-1000000}"
cpu="${2:-2}"
scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target oskeltl clef_generate >/dev/null
data="build/release/bench/clef_${events}.json"
[ -f "$data" ] || build/release/bench/clef_generate "$events" > "$data"
bytes=$(stat -c %s "$data")
lines=$(wc -l < "$data")
echo "input: $data, $lines lines, $bytes bytes"

# Seconds of one pinned run of "$@" reading the data; its match count goes to $count.
run() {
  local start end
  start=$(date +%s.%N)
  count=$(taskset -c "$cpu" "$@" < "$data" | wc -l)
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
}

report() {
  awk -v n="$1" -v s="$2" -v b="$bytes" -v l="$lines" -v c="$3" \
    'BEGIN { printf "  %-8s %8.3f s %9.1f MB/s %12.0f lines/s  %d matches\n", n, s, b / s / 1e6, l / s, c }'
}

bench() {
  local uql="$1" jqf="$2"
  echo "filter: $uql   |   jq: $jqf"
  run build/release/oskeltl/oskeltl filter -q "$uql"; o_secs=$secs; o_count=$count
  run jq -c "$jqf"; j_secs=$secs; j_count=$count
  report oskeltl "$o_secs" "$o_count"
  report jq "$j_secs" "$j_count"
  if [ "$o_count" != "$j_count" ]; then echo "  MATCH COUNTS DIFFER"; exit 1; fi
  awk -v j="$j_secs" -v o="$o_secs" 'BEGIN { printf "  ratio: %.1fx\n", j / o }'
}

bench "@l = 'Error'" 'select(."@l" == "Error")'
bench "StatusCode >= 500" 'select(.StatusCode >= 500)'
