#pragma once

// The records by which replication describes one data file of a store: what a follower must hold
// to match its leader. Each record is a plain value; manifest operations carry them and the
// replication snapshot keys them by schema and file id. Their JSON form, which crosses the network
// between nodes, is in manifest_json.h.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// One ingest buffer as replication knows it.
struct IngestBufSnapshot {
  FileId file_id;
  TickRange tick;
  // The buffer's place among the buffers of the same tick.
  std::uint64_t order_within_tick = 0;
  std::uint64_t read_head = 0;
  std::optional<std::uint64_t> sequence_recover_min;
  Schema schema = Schema::Stream;

  // "IngestBufSnapshot { file_id: 7, tick: TickRange { start: 1000, tick_interval: 60 },
  // order_within_tick: 0, read_head: 0, sequence_recover_min: None, schema: Stream }".
  std::string text() const;
  friend bool operator==(const IngestBufSnapshot&, const IngestBufSnapshot&) = default;
};

// One stable span.
struct StableSpanSnapshot {
  FileId file_id;
  std::uint64_t file_size = 0;
  StableSpanPhysicalRange physical_range;
  std::uint64_t physical_count = 0;
  StableSpanLogicalRange logical_range;
  std::optional<std::uint64_t> sequence_recover_max;
  Schema schema = Schema::Stream;

  std::string text() const;
  friend bool operator==(const StableSpanSnapshot&, const StableSpanSnapshot&) = default;
};

// What an index set belongs to. Index sets are built only for stable spans so far; the variant
// leaves room for other sources.
struct IndexSetSource {
  struct StableSpan {
    StableSpanSnapshot span;
    friend bool operator==(const StableSpan&, const StableSpan&) = default;
  };
  std::variant<StableSpan> value;

  static IndexSetSource stable_span(StableSpanSnapshot span) {
    return {StableSpan{std::move(span)}};
  }
  // The stable span the index set belongs to.
  const StableSpanSnapshot& span() const { return std::get<StableSpan>(value).span; }
  // "StableSpan(StableSpanSnapshot { ... })".
  std::string text() const;
  friend bool operator==(const IndexSetSource&, const IndexSetSource&) = default;
};

// The index set of a stable span; `file_id` is the index set's own file.
struct IndexSetSnapshot {
  FileId file_id;
  IndexSetSource source;
  Schema schema = Schema::Stream;

  std::string text() const;
  friend bool operator==(const IndexSetSnapshot&, const IndexSetSnapshot&) = default;
};

// One column span of metric series.
struct ColumnSpanSnapshot {
  FileId file_id;
  std::uint64_t file_size = 0;
  ColumnSpanLogicalRange logical_range;
  ColumnSpanPhysicalRange physical_range;
  Schema schema = Schema::Series;

  std::string text() const;
  friend bool operator==(const ColumnSpanSnapshot&, const ColumnSpanSnapshot&) = default;
};

// The identity of a replication group.
struct ReplicationGroupId {
  u128 value = 0;

  // "ReplicationGroupId(42)".
  std::string text() const;
  // The same text, the form errors that carry a group show it in.
  std::string debug() const { return text(); }
  friend bool operator==(const ReplicationGroupId&, const ReplicationGroupId&) = default;
};

}  // namespace oskel::bytes
