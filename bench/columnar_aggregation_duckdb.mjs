// DuckDB's side of the columnar aggregation comparison: fills an in-memory table on one thread with
// the rows of bench/columnar_aggregation_bench.cc (the same formulas of the row number), then runs
// each query several times and prints its best query time and rows per second (load excluded).
//
//   node bench/columnar_aggregation_duckdb.mjs [ROWS]
// (NODE_PATH names the folder holding @duckdb/node-api; scripts/bench --install-peers installs it.)

import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH ?? process.cwd(), 'x.js'));
const { DuckDBInstance } = require('@duckdb/node-api');

const rows = Number.parseInt(process.argv[2] ?? '10000000', 10);
if (!Number.isSafeInteger(rows) || rows <= 0) {
  console.error('usage: columnar_aggregation_duckdb.mjs [ROWS]');
  process.exit(2);
}
const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const connection = await instance.connect();
await connection.run(
  `CREATE TABLE t AS SELECT (i * 2654435761) % 1000000 AS x, 'host-' || ((i * 7) % 10) AS k,
   (i * 40503) % 100000 AS g, 'host-' || (i * 10 // ${rows}) AS kc, i * 100000 // ${rows} AS gc
   FROM range(${rows}) r(i)`);
const queries = [
  ['count(1)', 'SELECT count(*) FROM t'],
  ['sum(x)', 'SELECT sum(x) FROM t'],
  ['min(x), max(x)', 'SELECT min(x), max(x) FROM t'],
  ['count(1), sum(x) group by k', 'SELECT k, count(*), sum(x) FROM t GROUP BY k'],
  ['count(1), sum(x) group by g', 'SELECT g, count(*), sum(x) FROM t GROUP BY g'],
  ['sum(x) group by k', 'SELECT k, sum(x) FROM t GROUP BY k'],
  ['count(1) group by k', 'SELECT k, count(*) FROM t GROUP BY k'],
  ['sum(x) group by g', 'SELECT g, sum(x) FROM t GROUP BY g'],
  ['count(1), sum(x) group by kc', 'SELECT kc, count(*), sum(x) FROM t GROUP BY kc'],
  ['count(1), sum(x) group by gc', 'SELECT gc, count(*), sum(x) FROM t GROUP BY gc'],
];
for (const [label, sql] of queries) {
  let best = Infinity;
  let groups = 0;
  for (let run = 0; run < 5; ++run) {
    const start = process.hrtime.bigint();
    const result = await connection.runAndReadAll(sql);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    groups = result.getRows().length;
    best = Math.min(best, ms);
  }
  console.log(`${label}\t${best.toFixed(2)} ms\t${(rows / best / 1e3).toFixed(1)} M rows/s\t${groups} groups`);
}
connection.closeSync();
instance.closeSync();
