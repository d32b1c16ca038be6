// DuckDB's side of the ingest comparison: reads a newline-delimited JSON file with `read_json`
// into a table of a new database file, on one thread, and prints the table's row count.
//
//   node bench/duckdb_read_json.mjs DATABASE INPUT
// (NODE_PATH names the folder holding @duckdb/node-api; scripts/bench installs it.)

import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH ?? process.cwd(), 'x.js'));
const { DuckDBInstance } = require('@duckdb/node-api');

const [database, input] = process.argv.slice(2);
if (!database || !input) {
  console.error('usage: duckdb_read_json.mjs DATABASE INPUT');
  process.exit(2);
}
const instance = await DuckDBInstance.create(database, { threads: '1' });
const connection = await instance.connect();
// The path is passed as a bound value, never spliced into the statement text.
const create = await connection.prepare(
  "CREATE TABLE events AS SELECT * FROM read_json($1, format = 'newline_delimited')");
create.bindVarchar(1, input);
await create.run();
const counted = await connection.runAndReadAll('SELECT count(*) FROM events');
console.log(String(counted.getRows()[0][0]));
connection.closeSync();
instance.closeSync();
