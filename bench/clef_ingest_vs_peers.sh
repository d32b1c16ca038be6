#!/usr/bin/env bash
# The event store end to end against SQLite (and DuckDB where it is installed) on the same
# generated CLEF file, every program a fresh process, the programs alternating:
#   ingest: oskeltl ingest into a new store; sqlite3 `.import` of the raw lines into a one-column
#           table (rows at line feeds); SQLite committing every 1,000 lines in WAL mode with
#           `synchronous=FULL` (Python's sqlite3 module, the durability of ours); DuckDB
#           `read_json` into a table (one thread);
#   export: oskeltl export of the store's stream; sqlite3 writing the table's lines out;
#   sizes:  the store's files beside the SQLite database's (and DuckDB's) and the input, and the
#           least a span of the same events can hold (bench/stream_size_floor.py);
#   counts: `StatusCode >= 500` and `@l = 'Error'` over the coalesced store with all cores and on
#           one pinned core; sqlite3 over its table with json_extract; DuckDB over the raw JSON
#           (`read_json`) and over its loaded table, on all cores and on one thread pinned to the
#           same core. DuckDB's figures are its whole process, as ours are, with the time of the
#           query alone (its own clock) beside them;
#   workers: the first count with 1, 2, 4, 8 and 15 cores (taskset) on the store's one span, as
#           `oskeltl exec` opens the store (maximum active jobs max(5, cores / 3), so at most that
#           many pieces of the span are read at once) and with the host's setting of N worker
#           threads and N active jobs (bench/store_query_workers; also the statement alone by
#           its own clock, without the process start, the store open and close, and those two by
#           the same clock), with the cores each run kept busy (its CPU seconds over its wall
#           seconds) and the most cores the machine gave as many threads of plain arithmetic
#           beside them (the ceiling of a speed-up on a shared machine).
# Before each program runs, the data written before it is synced out, untimed (see `run`); the
# counts start with the files they read in the page cache (see `warm`).
# Every answer is compared with the counts taken over the input lines before anything is timed:
# a mismatch fails the run. Times are the best of ROUNDS fresh runs (seconds; ingest also CPU
# seconds and peak RSS); ratios are the peer's time over ours (above 1: ours is faster). Then the
# syncs an ingest makes (strace), the fdatasync latency of the same disk and their product, and
# where perf is installed the ingest's processor time by step (bench/ingest_cpu_steps.py).
#
#   bench/clef_ingest_vs_peers.sh [EVENTS=1000000] [CPU=2] [ROUNDS=3]
# BENCH_INSTALL_PEERS=1 installs the peers first (see below).
# BENCH_WORK names the work folder (default build/release/bench/clef_peers, on the build's disk).
# BENCH_NODE_PATH names a node_modules folder where DuckDB's client is installed already.
# BENCH_OSKELTL names another oskeltl binary to time (say, one built from an earlier revision) in
# place of the release build's; BENCH_WORKERS_TOOL likewise for bench/store_query_workers.
set -euo pipefail
cd "$(dirname "$0")/.."
events="${1:-1000000}"
cpu="${2:-2}"
rounds="${3:-3}"
root="$(pwd)"
# sqlite3 comes from Debian. DuckDB does not: its rows run only where its Node.js client is
# installed already (BENCH_INSTALL_PEERS=1 runs `scripts/bench --install-peers` first, which
# fetches it).
if [ "${BENCH_INSTALL_PEERS:-0}" = 1 ]; then scripts/bench --install-peers; fi
for c in sqlite3 python3 strace; do
  command -v "$c" >/dev/null 2>&1 || { echo "bench: $c is missing (scripts/bench --install-peers)"; exit 1; }
done
cmake --preset release >/dev/null
cmake --build --preset release -j "${BENCH_JOBS:-3}" \
  --target oskeltl clef_generate fdatasync_latency store_query_workers >/dev/null
tl="${BENCH_OSKELTL:-$root/build/release/oskeltl/oskeltl}"
workers_tool="${BENCH_WORKERS_TOOL:-$root/build/release/bench/store_query_workers}"
work="${BENCH_WORK:-$root/build/release/bench/clef_peers}"
mkdir -p "$work"
: >"$work/log"
data="$root/build/release/bench/clef_${events}.json"
[ -f "$data" ] || build/release/bench/clef_generate "$events" > "$data"
bytes=$(stat -L -c %s "$data")
lines=$(wc -l < "$data")
cores=$(nproc)
export NODE_PATH="${BENCH_NODE_PATH:-$root/build/bench-node/node_modules}"
duck=0
if command -v node >/dev/null 2>&1 && [ -f "$NODE_PATH/@duckdb/node-api/package.json" ]; then duck=1; fi
echo "input: $data, $lines lines, $bytes bytes; work folder $work; pinned cpu $cpu; $cores cores;" \
  "best of $rounds"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine slows every program alike)"
if [ "$duck" = 1 ]; then
  echo "versions: $(sqlite3 --version | cut -d' ' -f1) sqlite3, duckdb" \
    "$(node -e "console.log(require('$NODE_PATH/@duckdb/node-api/package.json').version)")"
else
  echo "versions: $(sqlite3 --version | cut -d' ' -f1) sqlite3; DuckDB is not installed (it is" \
    "not packaged by Debian), its rows are left out"
fi

# The answers every program must give, from the lines themselves.
read -r want_500 want_error < <(python3 - "$data" <<'PY'
import json, sys
a = b = 0
with open(sys.argv[1], 'rb') as f:
    for line in f:
        e = json.loads(line)
        s = e.get('StatusCode')
        if isinstance(s, (int, float)) and not isinstance(s, bool) and s >= 500: a += 1
        if e.get('@l') == 'Error': b += 1
print(a, b)
PY
)
echo "answers over the lines: $lines events, $want_500 with StatusCode >= 500, $want_error Error"

# One run of "$@" (after the options) with standard output to $out: wall seconds to $secs, CPU
# seconds to $cpus, peak RSS in KiB to $rss, the output's last line to $answer. `-p CPUS` pins
# the run with taskset; `-o FILE` names the output file (default $work/out).
run() {
  local out="$work/out" pin="" start end
  while [ $# -gt 0 ]; do
    case "$1" in
      -p) pin="$2"; shift 2 ;;
      -o) out="$2"; shift 2 ;;
      *) break ;;
    esac
  done
  local cmd=("$@")
  if [ -n "$pin" ]; then cmd=(taskset -c "$pin" "${cmd[@]}"); fi
  # What the programs before wrote is written out first, untimed: a store's open syncs its
  # metadata and directory, and on ext4 such a sync also waits for every other file's new blocks
  # (the databases the peers just wrote), which would be charged to whichever program runs next.
  # The output file is emptied first too: truncating the export's quarter of a gigabyte inside
  # the timed redirection cost the next program about 0.3 s.
  : >"$out"
  sync
  start=$(date +%s.%N)
  /usr/bin/time -f '%M %U %S' -o "$work/time" "${cmd[@]}" >"$out" 2>>"$work/log"
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  read -r rss user sys < "$work/time"
  cpus=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  answer=$(tail -n 1 "$out" | tr -d '\r')
}

# warm: reads the files the counts read (the store's, the input lines, DuckDB's database) into
# the page cache, untimed. The imports and exports before them write more than a gigabyte, which
# on a machine whose memory is full of cache evicts part of the store's span: the first count
# would then also time reading it from disk (about twice a warm run), which no later row does.
warm() {
  find "$work/store" -type f -exec cat {} + >/dev/null
  cat "$data" >/dev/null
  if [ -f "$work/d.db" ]; then cat "$work/d.db" >/dev/null; fi
}

# best NAME: keeps the lowest $secs of the rounds in best_NAME (and its CPU seconds).
best() {
  local var="best_$1" cvar="cpu_$1"
  if [ -z "${!var:-}" ] || awk -v a="$secs" -v b="${!var}" 'BEGIN { exit !(a < b) }'; then
    printf -v "$var" '%s' "$secs"
    printf -v "$cvar" '%s' "$cpus"
  fi
}

# bestq NAME: keeps the lowest query-alone time of the rounds in bestq_NAME: the first line of
# DuckDB's output (seconds by its own clock).
bestq() {
  local var="bestq_$1" q
  q=$(head -n 1 "$work/out")
  if [ -z "${!var:-}" ] || awk -v a="$q" -v b="${!var}" 'BEGIN { exit !(a < b) }'; then
    printf -v "$var" '%s' "$q"
  fi
}

check() {
  if [ "$2" != "$3" ]; then echo "  $1 answered $2, the lines give $3" >&2; exit 1; fi
}

row() {  # name, ours, peer name, peer seconds
  awk -v n="$1" -v o="$2" -v p="$3" -v s="$4" \
    'BEGIN { printf "  %-44s ours %8.3f s   %-34s %8.3f s   ratio %.2fx\n", n, o, p, s, s / o }'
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

# SQLite committing every 1,000 lines in WAL mode with synchronous=FULL (a program of its own, so
# that `run` can time it).
cat >"$work/wal_import.py" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[2], isolation_level=None)
db.execute('pragma journal_mode=wal')
db.execute('pragma synchronous=full')
db.execute('create table t(line text)')
n = 0
batch = []
def commit():
    db.execute('begin')
    db.executemany('insert into t values (?)', batch)
    db.execute('commit')
with open(sys.argv[1], 'r', encoding='utf-8') as f:
    for line in f:
        batch.append((line.rstrip('\n'),))
        if len(batch) == 1000:
            commit()
            n += len(batch)
            batch = []
if batch:
    commit()
    n += len(batch)
db.close()
print(n)
PY

q500="select count(*) from stream where StatusCode >= 500"
qerr="select count(*) from stream where @l = 'Error'"
s500="SELECT count(*) FROM t WHERE json_extract(line, '\$.StatusCode') >= 500;"
serr="SELECT count(*) FROM t WHERE json_extract(line, '\$.\"@l\"') = 'Error';"

for round in $(seq 1 "$rounds"); do
  rm -rf "$work/store" "$work/t.db" "$work/w.db" "$work/w.db-wal" "$work/w.db-shm" "$work/d.db" \
    "$work/d.db.wal"
  mkdir -p "$work/store"
  "$tl" init "$work/store/s.oskel" >/dev/null
  echo "round $round" >&2

  run -o "$work/ours.out" "$tl" ingest -i "$data" "$work/store/s.oskel"; best ingest
  run -o "$work/sqlite.out" sqlite3 -batch "$work/t.db" < <(import_sql); best import
  check "sqlite3 .import" "$answer" "$lines"
  run python3 "$work/wal_import.py" "$data" "$work/w.db"; best wal
  check "SQLite WAL import" "$answer" "$lines"
  if [ "$duck" = 1 ]; then
    run -o "$work/duckdb.out" node bench/duckdb_read_json.mjs "$work/d.db" "$data"; best duck
    check "duckdb read_json" "$answer" "$lines"
  fi

  run "$tl" export "$work/store/s.oskel"; best export
  check "oskeltl export" "$(wc -l < "$work/out")" "$lines"
  run sqlite3 -batch -list "$work/t.db" "SELECT line FROM t;"; best sexport
  check "sqlite3 select" "$(wc -l < "$work/out")" "$lines"

  warm
  run "$tl" exec "$work/store/s.oskel" --plain -q "$q500"; best c500
  check "oskeltl count 500" "$answer" "$want_500"
  run "$tl" exec "$work/store/s.oskel" --plain -q "$qerr"; best cerr
  check "oskeltl count Error" "$answer" "$want_error"
  run -p "$cpu" "$tl" exec "$work/store/s.oskel" --plain -q "$q500"; best p500
  check "oskeltl count 500, one core" "$answer" "$want_500"
  run -p "$cpu" "$tl" exec "$work/store/s.oskel" --plain -q "$qerr"; best perr
  check "oskeltl count Error, one core" "$answer" "$want_error"
  run sqlite3 -batch "$work/t.db" "$s500"; best s500
  check "sqlite3 count 500" "$answer" "$want_500"
  run sqlite3 -batch "$work/t.db" "$serr"; best serr
  check "sqlite3 count Error" "$answer" "$want_error"
  if [ "$duck" = 1 ]; then
    # Over the raw lines, then over the table loaded above; all cores, then one thread pinned.
    for side in raw table; do
      for t in all one; do
        threads="$cores" pin=""
        if [ "$t" = one ]; then threads=1 pin="$cpu"; fi
        for q in 500 err; do
          if [ "$q" = 500 ]; then where="StatusCode >= 500" want="$want_500"; else
            where="\"@l\" = 'Error'" want="$want_error"; fi
          if [ "$side" = raw ]; then
            run ${pin:+-p "$pin"} node bench/duckdb_queries.mjs run :memory: "$threads" \
              "SELECT count(*) FROM read_json(\$1, format = 'newline_delimited') WHERE $where" \
              "$data"
          else
            run ${pin:+-p "$pin"} node bench/duckdb_queries.mjs run "$work/d.db" "$threads" \
              "SELECT count(*) FROM events WHERE $where"
          fi
          best "d${side}${t}${q}"; bestq "d${side}${t}${q}"
          check "duckdb $side count $q, $t" "$answer" "$want"
        done
      done
    done
  fi
  warm
  for k in 1 2 4 8 15; do
    [ "$k" -le "$cores" ] || continue
    run -p "0-$((k - 1))" "$tl" exec "$work/store/s.oskel" --plain -q "$q500"; best "w$k"
    check "oskeltl count 500 on $k cores" "$answer" "$want_500"
    run -p "0-$((k - 1))" "$workers_tool" "$work/store/s.oskel" "$k" "$q500"; best "n$k"
    check "count 500 with $k workers and active jobs" "$answer" "$want_500"
    # The statement alone by the tool's own clock (its "run 1" line), without the process's
    # start, the store's open (which syncs the metadata) and its close.
    alone=$(awk '$1 == "run" && $2 == "1" { s = $3 / 1000 } END { print s }' "$work/log")
    var="alone_$k"
    if [ -z "${!var:-}" ] || awk -v a="$alone" -v b="${!var}" 'BEGIN { exit !(a < b) }'; then
      printf -v "$var" '%s' "$alone"
    fi
    # The serial parts beside it by the same clock: the store's open (the worker threads' start
    # and the metadata's checkpoints) and its close (the span's unmapping).
    for part in open close; do
      took=$(awk -v p="$part" '$1 == p { s = $2 } END { print s }' "$work/log")
      var="${part}_$k"
      if [ -z "${!var:-}" ] || awk -v a="$took" -v b="${!var}" 'BEGIN { exit !(a < b) }'; then
        printf -v "$var" '%s' "$took"
      fi
    done
    # The cores the machine gives k threads of plain arithmetic now: the ceiling of the speed-up.
    got=$(taskset -c "0-$((k - 1))" "$workers_tool" --cores "$k")
    var="most_$k"
    if [ -z "${!var:-}" ] || awk -v a="$got" -v b="${!var}" 'BEGIN { exit !(a > b) }'; then
      printf -v "$var" '%s' "$got"
    fi
  done
  if [ "$round" = "$rounds" ]; then
    store_size=$(du -sb "$work/store" | cut -f1)
    span_files=$(find "$work/store" -name '*.span' | wc -l)
    sqlite_size=$(stat -c %s "$work/t.db")
    wal_size=$(stat -c %s "$work/w.db")
    duck_size=""
    if [ "$duck" = 1 ]; then duck_size=$(stat -c %s "$work/d.db"); fi
  fi
done

echo "ingest (CPU seconds: ours $cpu_ingest, sqlite3 .import $cpu_import):"
row "oskeltl ingest into a new store" "$best_ingest" "sqlite3 .import" "$best_import"
row "" "$best_ingest" "SQLite WAL, FULL, every 1,000 lines" "$best_wal"
if [ "$duck" = 1 ]; then row "" "$best_ingest" "duckdb read_json (1 thread)" "$best_duck"; fi
awk -v o="$cpu_ingest" -v s="$cpu_import" \
  'BEGIN { printf "  CPU: ours %.2f s, sqlite3 .import %.2f s, ratio %.2fx\n", o, s, s / o }'
echo "export:"
row "oskeltl export" "$best_export" "sqlite3 writing the lines" "$best_sexport"
echo "sizes (input $bytes B):"
awk -v s="$store_size" -v n="$span_files" -v q="$sqlite_size" -v w="$wal_size" -v b="$bytes" \
  -v d="$duck_size" 'BEGIN {
    printf "  store %d B (%d .span files, %.2f of the input); sqlite3 .import %d B; SQLite WAL %d B\n",
           s, n, s / b, q, w
    if (d != "") printf "  duckdb %d B, store / duckdb %.2f\n", d, s / d }'
# The least any span of these events can hold under the store's frames and jz1 values, for the
# store's size beside its peers'.
python3 bench/stream_size_floor.py "$data" | sed 's/^/  /'
echo "filtered counts over the coalesced store:"
row "StatusCode >= 500, all cores" "$best_c500" "sqlite3 json_extract" "$best_s500"
row "@l = 'Error', all cores" "$best_cerr" "sqlite3 json_extract" "$best_serr"
row "StatusCode >= 500, one pinned core" "$best_p500" "sqlite3 json_extract" "$best_s500"
row "@l = 'Error', one pinned core" "$best_perr" "sqlite3 json_extract" "$best_serr"
if [ "$duck" = 1 ]; then
  echo "filtered counts against DuckDB (whole processes; DuckDB's query alone in brackets):"
  drow() {  # name, ours, peer name, peer key
    local s="best_$4" q="bestq_$4"
    awk -v n="$1" -v o="$2" -v p="$3" -v s="${!s}" -v q="${!q}" \
      'BEGIN { printf "  %-36s ours %7.3f s   %-30s %7.3f s (%7.3f s)   ratio %.2fx\n",
               n, o, p, s, q, s / o }'
  }
  drow "StatusCode >= 500, all cores" "$best_c500" "duckdb raw JSON, $cores threads" drawall500
  drow "" "$best_c500" "duckdb table, $cores threads" dtableall500
  drow "@l = 'Error', all cores" "$best_cerr" "duckdb raw JSON, $cores threads" drawallerr
  drow "" "$best_cerr" "duckdb table, $cores threads" dtableallerr
  drow "StatusCode >= 500, one pinned core" "$best_p500" "duckdb raw JSON, 1 thread" drawone500
  drow "" "$best_p500" "duckdb table, 1 thread" dtableone500
  drow "@l = 'Error', one pinned core" "$best_perr" "duckdb raw JSON, 1 thread" drawoneerr
  drow "" "$best_perr" "duckdb table, 1 thread" dtableoneerr
fi
echo "workers on the one-span store (StatusCode >= 500; speed-up over 1 core; cores kept busy):"
echo "  (default: oskeltl exec, max(5, cores / 3) active jobs;" \
  "configured: N workers, N active jobs, whole process and the statement alone)"
for k in 1 2 4 8 15; do
  var="best_w$k" cvar="cpu_w$k" nvar="best_n$k" ncvar="cpu_n$k" mvar="most_$k" avar="alone_$k"
  ovar="open_$k" clvar="close_$k"
  [ -n "${!var:-}" ] || continue
  awk -v k="$k" -v s="${!var}" -v c="${!cvar}" -v one="$best_w1" -v n="${!nvar}" \
    -v nc="${!ncvar}" -v none="$best_n1" -v m="${!mvar}" -v a="${!avar}" -v aone="$alone_1" \
    -v o="${!ovar}" -v cl="${!clvar}" \
    'BEGIN { printf "  %2d cores: default %7.3f s  %5.2fx (busy %5.2f)", k, s, one / s, c / s
             printf "   configured %7.3f s  %5.2fx (busy %5.2f)", n, none / n, nc / n
             printf "   statement alone %7.3f s  %5.2fx", a, aone / a
             printf "   open %5.1f ms, close %5.1f ms", o, cl
             printf "   machine gave %5.2f cores\n", m }'
done
rm -rf "$work/store" "$work/t.db" "$work/w.db" "$work/w.db-wal" "$work/w.db-shm" "$work/d.db" \
  "$work/d.db.wal"

echo "syncs of one ingest into a new store (strace, not timed):"
mkdir -p "$work/store"
"$tl" init "$work/store/s.oskel" >/dev/null
strace -f -c -w -e trace=fsync,fdatasync,sync_file_range,syncfs,msync \
  -o "$work/strace" "$tl" ingest -i "$data" "$work/store/s.oskel" >/dev/null 2>>"$work/log"
sed 's/^/  /' "$work/strace"
# Only fsync and fdatasync make anything durable; sync_file_range (the span builder's early start
# of its writeback) is listed but not counted as a sync.
syncs=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$work/strace")
rm -rf "$work/store"
batches=$(( (lines + 999) / 1000 ))
latency=$(taskset -c "$cpu" build/release/bench/fdatasync_latency "$work" 500)
echo "  $latency"
mean_us=$(echo "$latency" | sed -n 's/.*mean \([0-9.]*\) us.*/\1/p')
awk -v n="$syncs" -v m="$mean_us" -v o="$best_ingest" -v b="$batches" \
  'BEGIN { printf "  %d syncs for %d batches (%.2f per batch); floor %.3f s (%.1f%% of the best ingest, %.3f s)\n",
           n, b, n / b, n * m / 1e6, n * m / 1e6 / o * 100, o }'

# Where the ingest's processor time goes, by step (bench/ingest_cpu_steps.py): the steps every
# event needs under the store's formats beside the overhead, with sqlite3 .import's whole CPU
# time. Needs perf; not timed.
if command -v perf >/dev/null 2>&1; then
  echo "ingest CPU by step (perf, one run; seconds are shares of the best run's $cpu_ingest s):"
  mkdir -p "$work/store"
  "$tl" init "$work/store/s.oskel" >/dev/null
  if perf record -q -F 4000 -g -o "$work/perf.data" "$tl" ingest -i "$data" \
       "$work/store/s.oskel" >/dev/null 2>>"$work/log"; then
    perf script -i "$work/perf.data" -F comm,tid,ip,sym 2>/dev/null |
      python3 bench/ingest_cpu_steps.py "$cpu_ingest" "$cpu_import" | sed 's/^/  /'
  else
    echo "  perf record failed (see $work/log)"
  fi
  rm -rf "$work/store" "$work/perf.data"
fi
