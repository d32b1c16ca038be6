#!/usr/bin/env bash
# `oskeltl ingest` and `oskeltl export` against SQLite and DuckDB on the same generated CLEF file,
# in one run on one pinned core, the programs alternating:
#   ingest: oskeltl ingest into a new store, sqlite3 `.import` of the raw lines into a one-column
#           table (rows at line feeds), DuckDB `read_json` into a table (one thread);
#   export: oskeltl export of the store's stream, sqlite3 writing the table's lines out.
# Each run reports seconds, events/s, MB/s (10^6 bytes of the input file) and peak RSS
# (ru_maxrss), with the ratio to ours; the line counts must all equal the input's. Then the
# syncs an ingest makes (strace), the fdatasync latency of the same disk and their product,
# ingest's floor on this disk.
#
#   bench/clef_ingest_vs_peers.sh [EVENTS=1000000] [CPU=2] [ROUNDS=1]
# BENCH_WORK names the work folder (default build/release/bench/clef_peers, on the build's disk).
set -euo pipefail
cd "$(dirname "$0")/.."
events="${1:-1000000}"
cpu="${2:-2}"
rounds="${3:-1}"
root="$(pwd)"
scripts/bench --install-peers
cmake --preset release >/dev/null
cmake --build --preset release -j "${BENCH_JOBS:-3}" --target oskeltl clef_generate fdatasync_latency >/dev/null
tl="$root/build/release/oskeltl/oskeltl"
work="${BENCH_WORK:-$root/build/release/bench/clef_peers}"
mkdir -p "$work"
data="$root/build/release/bench/clef_${events}.json"
[ -f "$data" ] || build/release/bench/clef_generate "$events" > "$data"
bytes=$(stat -c %s "$data")
lines=$(wc -l < "$data")
export NODE_PATH="$root/build/bench-node/node_modules"
echo "input: $data, $lines lines, $bytes bytes; work folder $work; cpu $cpu"
echo "versions: $(sqlite3 --version | cut -d' ' -f1) sqlite3, node $(node --version)," \
  "duckdb $(node -e "console.log(require('$NODE_PATH/@duckdb/node-api/package.json').version)")"

# One pinned run of "$@" with standard output to $out (a file or `count`, piped into wc -l):
# seconds to $secs, peak RSS in KiB to $rss, the output's line count to $count.
run() {
  local out="$1" start end
  shift
  start=$(date +%s.%N)
  if [ "$out" = count ]; then
    count=$(taskset -c "$cpu" /usr/bin/time -f '%M' -o "$work/time" "$@" 2>>"$work/log" | wc -l)
  else
    taskset -c "$cpu" /usr/bin/time -f '%M' -o "$work/time" "$@" >"$out" 2>>"$work/log"
    count=$(tail -n 1 "$out")
  fi
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  rss=$(tail -n 1 "$work/time")
}

report() {
  awk -v n="$1" -v s="$2" -v r="$3" -v c="$4" -v b="$bytes" -v l="$lines" -v o="$5" \
    'BEGIN { printf "  %-16s %8.3f s %11.0f events/s %8.1f MB/s %8.1f MB RSS  %8d lines  ratio %.2fx\n",
             n, s, l / s, b / s / 1e6, r / 1024, c, s / o }'
}

check_count() {
  if [ "$2" != "$lines" ]; then echo "  $1: $2 lines, the input has $lines"; exit 1; fi
}

import_sql() {
  cat <<SQL
CREATE TABLE t(line TEXT);
.mode ascii
.separator "\\001" "\\n"
.import '$data' t
SELECT count(*) FROM t;
SQL
}

for round in $(seq 1 "$rounds"); do
  rm -rf "$work/store" "$work/t.db" "$work/d.db" "$work/d.db.wal"
  mkdir -p "$work/store"
  "$tl" init "$work/store/s.oskel" >/dev/null

  echo "round $round: ingest (ratio: the program's time over oskeltl's)"
  run "$work/ours.out" "$tl" ingest -i "$data" "$work/store/s.oskel"
  o_secs=$secs; o_rss=$rss
  run "$work/sqlite.out" sqlite3 -batch "$work/t.db" < <(import_sql)
  s_secs=$secs; s_rss=$rss; s_count=$count
  run "$work/duckdb.out" node bench/duckdb_read_json.mjs "$work/d.db" "$data"
  d_secs=$secs; d_rss=$rss; d_count=$count

  echo "round $round: export (ratio: the program's time over oskeltl's)"
  run count "$tl" export "$work/store/s.oskel"
  e_secs=$secs; e_rss=$rss; e_count=$count
  run count sqlite3 -batch -list "$work/t.db" "SELECT line FROM t;"
  x_secs=$secs; x_rss=$rss; x_count=$count

  echo "ingest:"
  report "oskeltl ingest" "$o_secs" "$o_rss" "$e_count" "$o_secs"
  report "sqlite3 .import" "$s_secs" "$s_rss" "$s_count" "$o_secs"
  report "duckdb read_json" "$d_secs" "$d_rss" "$d_count" "$o_secs"
  echo "export:"
  report "oskeltl export" "$e_secs" "$e_rss" "$e_count" "$e_secs"
  report "sqlite3 select" "$x_secs" "$x_rss" "$x_count" "$e_secs"
  echo "  sizes: store $(du -sb "$work/store" | cut -f1) B, sqlite $(stat -c %s "$work/t.db") B," \
    "duckdb $(stat -c %s "$work/d.db") B"
  check_count "oskeltl" "$e_count"
  check_count "sqlite3" "$s_count"
  check_count "duckdb" "$d_count"
  check_count "sqlite3 select" "$x_count"
  awk -v o="$o_secs" -v s="$s_secs" -v d="$d_secs" \
    'BEGIN { printf "  goals: sqlite/ours %.2fx (goal >= 3), duckdb/ours %.2fx (goal >= 5)\n", s / o, d / o }'
done
rm -rf "$work/store" "$work/t.db" "$work/d.db" "$work/d.db.wal"

echo "syncs of one ingest into a new store (strace, not timed):"
mkdir -p "$work/store"
"$tl" init "$work/store/s.oskel" >/dev/null
taskset -c "$cpu" strace -f -c -w -e trace=fsync,fdatasync,sync_file_range,syncfs,msync \
  -o "$work/strace" "$tl" ingest -i "$data" "$work/store/s.oskel" >/dev/null 2>>"$work/log"
sed 's/^/  /' "$work/strace"
syncs=$(awk '$NF == "total" { print $(NF-1) }' "$work/strace")
rm -rf "$work/store"
latency=$(taskset -c "$cpu" build/release/bench/fdatasync_latency "$work" 500)
echo "  $latency"
mean_us=$(echo "$latency" | sed -n 's/.*mean \([0-9.]*\) us.*/\1/p')
awk -v n="$syncs" -v m="$mean_us" -v o="$o_secs" \
  'BEGIN { printf "  floor: %d syncs x %.1f us = %.3f s (%.1f%% of the last ingest, %.3f s)\n",
           n, m, n * m / 1e6, n * m / 1e6 / o * 100, o }'
