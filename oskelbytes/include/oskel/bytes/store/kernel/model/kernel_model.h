#pragma once

// The kernel's model of the store's files, the least the transactions and the write commits need:
// the event stream's ingest buffers and stable spans, the metric series' ingest buffers and column
// spans, and the companion model of per-buffer shared entries. Values are immutable once
// published (store/mvcc/generational.h); a change builds a new value from a copy.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/bytes/store/file_id.h"
#include "oskel/bytes/store/kernel/live_set/model_entries.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// A tick range as the models group ingest buffers: its start and its length.
struct TickRangeKey {
  u128 start = 0;
  u128 length = 0;

  static TickRangeKey of(const U128Range& r) { return {r.start, r.end - r.start}; }
  u128 end() const { return start + length; }
  friend bool operator==(const TickRangeKey&, const TickRangeKey&) = default;
  friend std::strong_ordering operator<=>(const TickRangeKey& a, const TickRangeKey& b) {
    if (a.start != b.start) return a.start < b.start ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.length != b.length) return a.length < b.length ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};

// Whether [a.start, a.end) and [b.start, b.end) overlap: the larger start is below the smaller
// end, or the starts are equal and one of the two ranges is empty.
bool tick_ranges_overlap(const TickRangeKey& a, const TickRangeKey& b);

// Ingest buffers grouped by tick range, each group in creation order.
using IngestBufGroups = std::map<TickRangeKey, std::vector<IngestBufModelEntry>>;

struct StreamModel {
  std::map<FileId, StableSpanModelEntry> stable_spans;
  IngestBufGroups ingest_bufs;

  const StableSpanModelEntry* stable_span_by_id(const FileId& id) const {
    auto it = stable_spans.find(id);
    return it == stable_spans.end() ? nullptr : &it->second;
  }
  // The groups of ingest buffers overlapping `range`, in range order.
  std::vector<const std::vector<IngestBufModelEntry>*> ingest_bufs_overlapping(
      const TickRangeKey& range) const;
};

struct ColumnSpanKey {
  u128 start = 0;
  u128 end = 0;
  friend bool operator==(const ColumnSpanKey&, const ColumnSpanKey&) = default;
  friend std::strong_ordering operator<=>(const ColumnSpanKey& a, const ColumnSpanKey& b) {
    if (a.start != b.start) return a.start < b.start ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.end != b.end) return a.end < b.end ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};

struct SeriesModel {
  IngestBufGroups ingest_bufs;
  std::map<ColumnSpanKey, ColumnSpanModelEntry> column_spans;
};

// The file model: what the store generation numbers.
struct FileModel {
  StreamModel stream;
  SeriesModel series;
};

// A buffer's shared entry in the companion model: the next number the buffer hands a writer,
// once the writer has set it.
struct IngestBufCompanion {
  std::optional<std::uint64_t> next;
};
using CompanionModel = std::map<FileId, std::shared_ptr<const IngestBufCompanion>>;

// The 32 lower-case hexadecimal digits of an id, most significant byte first.
std::string file_id_hex(const FileId& id);

}  // namespace oskel::bytes
