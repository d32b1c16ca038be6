// DuckDB's side of the query comparison. `load` reads a newline-delimited JSON file with
// `read_json` into the table `events` of a new database file; `run` opens a database (a file, or
// `:memory:`) on THREADS threads, runs one statement once and prints its wall time in seconds on
// the first line, then its rows, values joined by ", " as `oskeltl exec --plain` prints them
// (texts in double quotes, null as nothing).
//
//   node bench/duckdb_queries.mjs load DATABASE INPUT
//   node bench/duckdb_queries.mjs run DATABASE THREADS STATEMENT [INPUT]
// In a `run` statement, $1 is bound to INPUT (the file `read_json` reads), so the path is never
// spliced into the statement text. (NODE_PATH names the folder holding @duckdb/node-api;
// scripts/bench installs it.)

import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH ?? process.cwd(), 'x.js'));
const { DuckDBInstance } = require('@duckdb/node-api');

function text(v) {
  if (v === null || v === undefined) return '';
  if (typeof v === 'string') return JSON.stringify(v);
  if (typeof v === 'bigint' || typeof v === 'number') return String(v);
  return String(v);
}

const [mode, database, ...rest] = process.argv.slice(2);
if (mode === 'load' && database && rest.length === 1) {
  const instance = await DuckDBInstance.create(database);
  const connection = await instance.connect();
  const create = await connection.prepare(
    "CREATE TABLE events AS SELECT * FROM read_json($1, format = 'newline_delimited')");
  create.bindVarchar(1, rest[0]);
  await create.run();
  const counted = await connection.runAndReadAll('SELECT count(*) FROM events');
  console.log(String(counted.getRows()[0][0]));
  connection.closeSync();
  instance.closeSync();
} else if (mode === 'run' && database && rest.length >= 2) {
  const [threads, statement, input] = rest;
  const instance = await DuckDBInstance.create(database, { threads: String(threads) });
  const connection = await instance.connect();
  const prepared = await connection.prepare(statement);
  if (input !== undefined) prepared.bindVarchar(1, input);
  const start = process.hrtime.bigint();
  const reader = await prepared.runAndReadAll();
  const rows = reader.getRows();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const out = [seconds.toFixed(6)];
  for (const row of rows) out.push(row.map(text).join(', '));
  console.log(out.join('\n'));
  connection.closeSync();
  instance.closeSync();
} else {
  console.error('usage: duckdb_queries.mjs load DATABASE INPUT | run DATABASE THREADS STATEMENT [INPUT]');
  process.exit(2);
}
