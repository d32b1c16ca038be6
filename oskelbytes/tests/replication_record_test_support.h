/*
 * Fills snapshot records with fixed sizes, ranges and counts, so equal arguments give equal
 * records and a test states just what it varies. The ids all pass through fid, and an index set
 * carries the whole record of its span, built by make_span with that function's default range and
 * schema.
 */
#pragma once

// Small builders of replication snapshot records for tests.

#include <cstdint>
#include <optional>

#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_records.h"

namespace oskel::bytes::testing {

inline FileId fid(u128 v) { return FileId::from_u128(v); }

inline IngestBufSnapshot make_buf(u128 id, std::uint64_t order_within_tick = 0,
                                  Schema schema = Schema::Stream) {
  IngestBufSnapshot b;
  b.file_id = fid(id);
  b.tick = TickRange{1000, 60};
  b.order_within_tick = order_within_tick;
  b.read_head = 12;
  b.sequence_recover_min = 3;
  b.schema = schema;
  return b;
}

inline StableSpanSnapshot make_span(u128 id, u128 start = 0, u128 end = 100,
                                    Schema schema = Schema::Stream) {
  StableSpanSnapshot s;
  s.file_id = fid(id);
  s.file_size = 4096;
  s.physical_range = {start, end};
  s.physical_count = 9;
  s.logical_range = {start, end};
  s.sequence_recover_max = std::nullopt;
  s.schema = schema;
  return s;
}

inline IndexSetSnapshot make_index(u128 id, u128 span_id) {
  IndexSetSnapshot x;
  x.file_id = fid(id);
  x.source = IndexSetSource::stable_span(make_span(span_id));
  x.schema = Schema::Stream;
  return x;
}

inline ColumnSpanSnapshot make_columns(u128 id, u128 start = 0, u128 end = 100) {
  ColumnSpanSnapshot c;
  c.file_id = fid(id);
  c.file_size = 512;
  c.logical_range = {start, end};
  // The physical range ends 5 past the logical one: 0 to 100 becomes 0 to 105, so comparing the
  // wrong range gives a difference.
  c.physical_range = {start, end + 5};
  c.schema = Schema::Series;
  return c;
}

}  // namespace oskel::bytes::testing
