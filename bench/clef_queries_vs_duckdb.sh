#!/usr/bin/env bash
# Grouped queries over a store of generated CLEF events against DuckDB on the same file, every
# program a fresh process, the programs alternating within each round:
#   ours:        `oskeltl exec STORE --plain -q` over the store `oskeltl ingest` made of the file
#                (the time includes starting the process and opening the store);
#   duckdb file: `read_json` over the file itself, in each run;
#   duckdb table: the table `events` loaded from the file into a DuckDB database once (the load
#                is not timed).
# Queries: the count per level, the count per minute filled over the file's minutes, the ten
# greatest `Elapsed`, the 95th percentile and the 99th per level (DuckDB `quantile_disc`, a timing
# peer only: its rank rule may differ), and the distinct count of `Path`. Every answer is compared
# with the one computed from the file's lines before anything is timed: a mismatch fails the run.
# Each program runs on one thread (pinned to one core; DuckDB with threads=1), then on all cores.
# Times are the best of ROUNDS (seconds); MB/s are the file's bytes in 10^6 bytes per second;
# ratios are the peer's time over ours (above 1: ours is faster).
#
#   bench/clef_queries_vs_duckdb.sh [EVENTS=1000000] [CPU=2] [ROUNDS=3]
# (also `scripts/bench --clef-queries ...`). It installs the peers with `scripts/bench
# --install-peers`. BENCH_JOBS sets the build's jobs (default 3); BENCH_WORK names the work folder
# (default build/release/bench/clef_queries).
set -euo pipefail
cd "$(dirname "$0")/.."
events="${1:-1000000}"
cpu="${2:-2}"
rounds="${3:-3}"
root="$(pwd)"
scripts/bench --install-peers
command -v python3 >/dev/null 2>&1 || { echo "bench: python3 is missing"; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release -j "${BENCH_JOBS:-3}" --target oskeltl clef_generate >/dev/null
tl="$root/build/release/oskeltl/oskeltl"
work="${BENCH_WORK:-$root/build/release/bench/clef_queries}"
rm -rf "$work"
mkdir -p "$work"
: >"$work/log"
data="$work/clef_${events}.json"
build/release/bench/clef_generate "$events" > "$data"
bytes=$(stat -c %s "$data")
cores=$(nproc)
export NODE_PATH="$root/build/bench-node/node_modules"
duck() { node "$root/bench/duckdb_queries.mjs" "$@"; }
echo "input: $data, $events events, $bytes bytes; pinned cpu $cpu; $cores cores; best of $rounds"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine slows every program alike)"
echo "versions: duckdb $(node -e "console.log(require('$NODE_PATH/@duckdb/node-api/package.json').version)")"

# The stores: ours by `oskeltl ingest` (which coalesces), DuckDB's table loaded by read_json.
"$tl" init "$work/s.oskel" >/dev/null
"$tl" ingest "$work/s.oskel" -i "$data" >/dev/null
loaded=$(duck load "$work/d.db" "$data")
[ "$loaded" = "$events" ] || { echo "bench: duckdb loaded $loaded rows of $events"; exit 1; }

# The answers over the lines themselves, and the canonical form of an answer to compare.
cat >"$work/answers.py" <<'PY'
import calendar, json, sys
from collections import Counter

MINUTE = 600000000
EPOCH = 621355968000000000

def num(s):
    return f"{float(s):.3f}"

def fields(line):
    out = []
    for f in line.split(', '):
        out.append(json.loads(f) if f.startswith('"') else (num(f) if f else ''))
    return out

def canon(kind, lines):
    rows = [fields(l) for l in lines if l != '']
    if kind == 'multiset':
        return sorted(map(repr, rows))
    if kind == 'sequence':
        return [repr(r) for r in rows]
    if kind == 'first':  # the first column as a sequence (ties may go either way)
        return [repr(r[0]) for r in rows]
    raise SystemExit('unknown kind ' + kind)

def minute_of(t):
    return calendar.timegm((int(t[0:4]), int(t[5:7]), int(t[8:10]), int(t[11:13]),
                            int(t[14:16]), 0)) * 10000000 + EPOCH

def nearest_rank(v, p):
    v = sorted(v)
    rank = max((p * len(v) + 99) // 100, 1)
    return v[rank - 1]

def expect(path, out):
    levels, minutes, paths = Counter(), Counter(), set()
    elapsed, by_level = [], {}
    with open(path, 'rb') as f:
        for line in f:
            e = json.loads(line)
            l = e.get('@l')
            levels[l] += 1
            minutes[minute_of(e['@t'])] += 1
            paths.add(e['Path'])
            # Thousandths, exactly as written.
            x = round(e['Elapsed'] * 1000)
            elapsed.append(x)
            by_level.setdefault(l, []).append(x)
    q = lambda l: '' if l is None else json.dumps(l)
    ms = lambda x: f"{x // 1000}.{x % 1000:03d}"
    first, last = min(minutes), max(minutes)
    answers = {
        'q1': [f"{q(l)}, {n}" for l, n in levels.items()],
        'q3': [f"{m}, {minutes.get(m, 0)}" for m in range(first, last + 1, MINUTE)],
        'q4': [ms(x) for x in sorted(elapsed, reverse=True)[:10]],
        'q5a': [ms(nearest_rank(elapsed, 95))],
        'q5b': [f"{q(l)}, {ms(nearest_rank(v, 99))}" for l, v in by_level.items()],
        'q7': [str(len(paths))],
    }
    for k, v in answers.items():
        with open(f"{out}/{k}.want", 'w') as w:
            w.write('\n'.join(v) + '\n')
    print(first, last)

if sys.argv[1] == 'expect':
    expect(sys.argv[2], sys.argv[3])
else:  # same KIND WANT GOT: exit 0 when the answers agree
    kind, want, got = sys.argv[2:5]
    read = lambda p: open(p).read().split('\n')
    ok = canon(kind, read(want)) == canon(kind, read(got))
    sys.exit(0 if ok else 1)
PY
read -r first_minute last_minute < <(python3 "$work/answers.py" expect "$data" "$work")

minute="interval(0, 600000000, timestamp(id()))"
# DuckDB's minute in the same unit: 100 ns ticks since 0001-01-01.
dminute="(epoch_us(date_trunc('minute', CAST(\"@t\" AS TIMESTAMP))) * 10 + 621355968000000000)"
names=(q1 q3 q4 q5a q5b q7)
declare -A ours sql kind title
title[q1]="count per @l"
ours[q1]="select @l, count(*) from stream group by @l"
sql[q1]='SELECT "@l", count(*) FROM SRC GROUP BY "@l"'
kind[q1]=multiset
title[q3]="count per minute, filled"
ours[q3]="select $minute, count(*) from stream group by $minute for fill($first_minute, $last_minute, 0, 600000000)"
sql[q3]="WITH c AS (SELECT m, count(*) AS n FROM (SELECT $dminute AS m FROM SRC) GROUP BY m)
SELECT g.m, coalesce(c.n, 0) FROM generate_series(${first_minute}::BIGINT, ${last_minute}::BIGINT,
600000000) AS g(m) LEFT JOIN c ON c.m = g.m ORDER BY g.m"
kind[q3]=sequence
title[q4]="ten greatest Elapsed"
ours[q4]="select Elapsed, Path from stream order by Elapsed desc limit 10"
sql[q4]='SELECT Elapsed, Path FROM SRC ORDER BY Elapsed DESC LIMIT 10'
kind[q4]=first
title[q5a]="percentile(Elapsed, 95)"
ours[q5a]="select percentile(Elapsed, 95) from stream"
sql[q5a]='SELECT quantile_disc(Elapsed, 0.95) FROM SRC'
kind[q5a]=multiset
title[q5b]="percentile(Elapsed, 99) per @l"
ours[q5b]="select @l, percentile(Elapsed, 99) from stream group by @l"
sql[q5b]='SELECT "@l", quantile_disc(Elapsed, 0.99) FROM SRC GROUP BY "@l"'
kind[q5b]=multiset
title[q7]="count_distinct(Path)"
ours[q7]="select count_distinct(Path) from stream"
sql[q7]='SELECT count(DISTINCT Path) FROM SRC'
kind[q7]=multiset

# One run; wall seconds to $secs, output (rows) to $work/got. `-p CPUS` pins it with taskset.
run_ours() {
  local pin="$1" q="$2" start end
  local cmd=("$tl" exec "$work/s.oskel" --plain -q "${ours[$q]}")
  if [ -n "$pin" ]; then cmd=(taskset -c "$pin" "${cmd[@]}"); fi
  start=$(date +%s.%N)
  if ! "${cmd[@]}" >"$work/got" 2>"$work/err"; then
    echo "bench: ours failed on ${title[$q]}: $(cat "$work/err")" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
}
# DuckDB reports the statement's own time (its process start and the open are not timed).
run_duck() {
  local pin="$1" threads="$2" where="$3" q="$4" statement cmd
  if [ "$where" = file ]; then
    statement="${sql[$q]//SRC/read_json(\$1, format = 'newline_delimited')}"
    cmd=(node "$root/bench/duckdb_queries.mjs" run :memory: "$threads" "$statement" "$data")
  else
    statement="${sql[$q]//SRC/events}"
    cmd=(node "$root/bench/duckdb_queries.mjs" run "$work/d.db" "$threads" "$statement")
  fi
  if [ -n "$pin" ]; then cmd=(taskset -c "$pin" "${cmd[@]}"); fi
  "${cmd[@]}" >"$work/duck.out" 2>>"$work/log" || { echo "bench: duckdb failed on ${title[$q]}" >&2; exit 1; }
  secs=$(head -n 1 "$work/duck.out")
  tail -n +2 "$work/duck.out" >"$work/got"
}
agrees() { python3 "$work/answers.py" same "${kind[$1]}" "$work/$1.want" "$work/got"; }
best() {  # best VAR: keeps the lowest $secs in VAR
  local var="$1"
  if [ -z "${!var:-}" ] || awk -v a="$secs" -v b="${!var}" 'BEGIN { exit !(a < b) }'; then
    printf -v "$var" '%s' "$secs"
  fi
}

# The answers first: ours and both of DuckDB's against the lines (DuckDB's percentiles are shown
# when they differ, not failed).
echo "answers (checked against the lines before timing):"
for q in "${names[@]}"; do
  run_ours "" "$q"
  if agrees "$q"; then
    echo "  ${title[$q]}: ours agrees"
  else
    echo "bench: ours answered ${title[$q]} differently from the lines:" >&2
    diff <(sort "$work/$q.want") <(sort "$work/got") | head -n 20 >&2
    exit 1
  fi
  for where in file table; do
    run_duck "" "$cores" "$where" "$q"
    if ! agrees "$q"; then
      if [ "$q" = q5a ] || [ "$q" = q5b ]; then
        echo "  ${title[$q]}: duckdb $where answers $(tr '\n' ';' <"$work/got") (its own rank rule)"
      else
        echo "bench: duckdb $where answered ${title[$q]} differently from the lines:" >&2
        diff <(sort "$work/$q.want") <(sort "$work/got") | head -n 20 >&2
        exit 1
      fi
    fi
  done
done

row() {  # title, ours, file, table
  awk -v n="$1" -v o="$2" -v f="$3" -v t="$4" -v b="$bytes" 'BEGIN {
    mb = b / 1e6
    printf "  %-32s ours %7.3f s %7.1f MB/s   duckdb file %7.3f s %7.1f MB/s  %5.2fx   table %7.3f s  %5.2fx\n",
           n, o, mb / o, f, mb / f, f / o, t, t / o
  }'
}

for mode in one all; do
  if [ "$mode" = one ]; then pin="$cpu"; threads=1; else pin=""; threads="$cores"; fi
  for q in "${names[@]}"; do unset "b_o_$q" "b_f_$q" "b_t_$q"; done
  for round in $(seq 1 "$rounds"); do
    for q in "${names[@]}"; do
      run_ours "$pin" "$q"; best "b_o_$q"
      run_duck "$pin" "$threads" file "$q"; best "b_f_$q"
      run_duck "$pin" "$threads" table "$q"; best "b_t_$q"
    done
  done
  if [ "$mode" = one ]; then echo "one thread (pinned to cpu $cpu; duckdb threads=1):"; else
    echo "all cores ($cores; duckdb threads=$cores):"; fi
  for q in "${names[@]}"; do
    o="b_o_$q" f="b_f_$q" t="b_t_$q"
    row "${title[$q]}" "${!o}" "${!f}" "${!t}"
  done
done
rm -rf "$work"
