// DuckDB's side of bench/series_bench.cc, on one thread; prints the milliseconds of the timed
// statement only (opening the database and node's start are not counted).
//
//   node bench/series_duckdb.mjs read_json DATABASE INPUT
//       CREATE TABLE samples AS SELECT * FROM read_json(INPUT) into a new database file
//   node bench/series_duckdb.mjs reduce ROWS SAMPLES
//       SELECT count(*), sum(m), max(m) over a table of ROWS rows holding the bench's values of m
//       (row i holds the value of sample i % SAMPLES); the best of five runs
// (NODE_PATH names the folder holding @duckdb/node-api; scripts/bench --install-peers installs it.)

import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH ?? process.cwd(), 'x.js'));
const { DuckDBInstance } = require('@duckdb/node-api');

const [mode, a, b] = process.argv.slice(2);
if (mode === 'read_json' && a && b) {
  const instance = await DuckDBInstance.create(a, { threads: '1' });
  const connection = await instance.connect();
  // The path is passed as a bound value, never spliced into the statement text.
  const create = await connection.prepare(
    "CREATE TABLE samples AS SELECT * FROM read_json($1, format = 'newline_delimited')");
  create.bindVarchar(1, b);
  const started = process.hrtime.bigint();
  await create.run();
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  const counted = await connection.runAndReadAll('SELECT count(*) FROM samples');
  console.log(`${ms} ${counted.getRows()[0][0]}`);
  connection.closeSync();
  instance.closeSync();
} else if (mode === 'reduce' && a && b) {
  const rows = Number.parseInt(a, 10);
  const samples = Number.parseInt(b, 10);
  if (!Number.isSafeInteger(rows) || !Number.isSafeInteger(samples) || samples <= 0) {
    console.error('usage: series_duckdb.mjs reduce ROWS SAMPLES');
    process.exit(2);
  }
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const connection = await instance.connect();
  await connection.run(
    `CREATE TABLE t AS SELECT CAST((i % ${samples}) % 100000 AS DECIMAL(18, 1)) +
       CAST((i % ${samples}) % 10 AS DECIMAL(18, 1)) / 10 AS m FROM range(${rows}) r(i)`);
  let best = Infinity;
  let answer = '';
  for (let run = 0; run < 5; ++run) {
    const started = process.hrtime.bigint();
    const result = await connection.runAndReadAll('SELECT count(*), sum(m), max(m) FROM t');
    best = Math.min(best, Number(process.hrtime.bigint() - started) / 1e6);
    answer = result.getRows()[0].map(String).join(' ');
  }
  console.log(`${best} ${answer}`);
  connection.closeSync();
  instance.closeSync();
} else {
  console.error('usage: series_duckdb.mjs read_json DATABASE INPUT | reduce ROWS SAMPLES');
  process.exit(2);
}
