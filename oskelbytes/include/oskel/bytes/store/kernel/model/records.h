#pragma once

// The records by which the kernel model describes every data file of a store, and the key ranges
// the models order them by. Records are plain values: the models keep them, operation sets carry
// them, readers, maintenance and replication receive copies.
//
// Keys and file ids are unsigned 128-bit values; every range is half-open [start, end). A range
// whose two fields are both 0 "is zero" and stands for no range: no record is ever added to a
// model with one.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/bytes/persistent/index_set/index_set.h"
#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// "Stream", "Series", "Docs": the variant name, as diagnostics show it.
std::string_view schema_name(Schema schema);
// "stream", "series", "docs": the form messages show.
std::string_view schema_text(Schema schema);

// "start..end" in decimal: the text form of a plain key range.
std::string key_range_text(u128 start, u128 end);

// Whether [a_start, a_end) and [b_start, b_end) overlap: with S the larger start and E the smaller
// end, S < E; or S == E and one of the two ranges is empty. Adjacent ranges do not overlap; an
// empty range on the boundary of another does.
bool key_ranges_overlap(u128 a_start, u128 a_end, u128 b_start, u128 b_end);

// The tick an ingest buffer holds: `start` up to but excluding `start + tick_interval` (wrapping
// at 2^128). Ordered by start, then interval.
struct TickRange {
  u128 start = 0;
  u128 tick_interval = 0;

  bool is_zero() const { return start == 0 && tick_interval == 0; }
  // The last tick of the key space ends at its largest key rather than wrapping past it: the
  // events of that tick would otherwise lie outside the range that holds them.
  u128 end() const {
    const u128 e = start + tick_interval;
    return e < start ? ~u128{0} : e;
  }
  // "TickRange { start: 10, tick_interval: 20 }".
  std::string text() const;

  friend bool operator==(const TickRange&, const TickRange&) = default;
  friend std::strong_ordering operator<=>(const TickRange& a, const TickRange& b) {
    if (a.start != b.start)
      return a.start < b.start ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.tick_interval != b.tick_interval) {
      return a.tick_interval < b.tick_interval ? std::strong_ordering::less
                                               : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
  }
};

// A [start, end) range of keys with its type's name for the text form. Ordered by start, then end.
template <class Tag>
struct KeyRange {
  u128 start = 0;
  u128 end = 0;

  bool is_zero() const { return start == 0 && end == 0; }
  bool is_empty() const { return start == end; }
  // "StableSpanLogicalRange { start: 10, end: 20 }".
  std::string text() const {
    std::string out(Tag::kName);
    out += " { start: ";
    append_u128(out, start);
    out += ", end: ";
    append_u128(out, end);
    out += " }";
    return out;
  }
  bool overlaps(const KeyRange& o) const { return key_ranges_overlap(start, end, o.start, o.end); }

  friend bool operator==(const KeyRange&, const KeyRange&) = default;
  friend std::strong_ordering operator<=>(const KeyRange& a, const KeyRange& b) {
    if (a.start != b.start)
      return a.start < b.start ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.end != b.end)
      return a.end < b.end ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};

struct StableSpanLogicalTag {
  static constexpr std::string_view kName = "StableSpanLogicalRange";
};
struct StableSpanPhysicalTag {
  static constexpr std::string_view kName = "StableSpanPhysicalRange";
};
struct ColumnSpanLogicalTag {
  static constexpr std::string_view kName = "ColumnSpanLogicalRange";
};
struct ColumnSpanPhysicalTag {
  static constexpr std::string_view kName = "ColumnSpanPhysicalRange";
};

using StableSpanLogicalRange = KeyRange<StableSpanLogicalTag>;
using StableSpanPhysicalRange = KeyRange<StableSpanPhysicalTag>;
using ColumnSpanLogicalRange = KeyRange<ColumnSpanLogicalTag>;
using ColumnSpanPhysicalRange = KeyRange<ColumnSpanPhysicalTag>;

// One bound a caller gives for a key range.
struct KeyBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  u128 key = 0;

  static KeyBound included(u128 k) { return {Kind::Included, k}; }
  static KeyBound excluded(u128 k) { return {Kind::Excluded, k}; }
  static KeyBound unbounded() { return {Kind::Unbounded, 0}; }
  friend bool operator==(const KeyBound&, const KeyBound&) = default;
};

// The decimal text of a file id, as messages show it.
std::string file_id_text(const FileId& id);

// A count of 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using FileTime = std::uint64_t;

// One ingest buffer (".tick" file) of the event stream or of metric series.
struct IngestBufModel {
  FileId file_id;
  std::filesystem::path path;
  TickRange tick_range;
  // When present, used instead of the file's own last-modified time.
  std::optional<FileTime> override_last_modified;
  // When present, used instead of the file's own size.
  std::optional<std::uint64_t> override_file_size;
  // Position among the buffers of the same tick; a later buffer has a larger value.
  std::uint64_t order_within_tick = 0;
  std::optional<std::uint64_t> sequence_recover_min;
  Schema schema = Schema::Stream;

  // "IngestBufModel { file_id: 1, path: \"a.tick\", tick_range: TickRange { .. }, .. }": every
  // field in order; an absent optional shows as "none".
  std::string text() const;
  friend bool operator==(const IngestBufModel&, const IngestBufModel&) = default;
};

// One stable span (".span" file) of the event stream, with its index set once one is built.
struct StableSpanModel {
  FileId file_id;
  std::filesystem::path path;
  StableSpanLogicalRange logical_range;
  StableSpanPhysicalRange physical_range;
  std::optional<IndexSetModel> index_set;
  // Never 0 in a model.
  std::uint64_t file_size = 0;
  std::uint64_t physical_count = 0;
  std::optional<std::uint64_t> sequence_recover_max;
  Schema schema = Schema::Stream;

  std::string text() const;
  friend bool operator==(const StableSpanModel&, const StableSpanModel&) = default;
};

// One column span (".cols" file) of metric series.
struct ColumnSpanModel {
  FileId file_id;
  std::filesystem::path path;
  ColumnSpanLogicalRange logical_range;
  ColumnSpanPhysicalRange physical_range;
  std::uint64_t file_size = 0;
  Schema schema = Schema::Series;

  friend bool operator==(const ColumnSpanModel&, const ColumnSpanModel&) = default;
};

// One document collection (".docc" file).
struct DocumentCollectionModel {
  FileId file_id;
  std::filesystem::path path;
  Schema schema = Schema::Docs;
  std::string name;

  friend bool operator==(const DocumentCollectionModel&, const DocumentCollectionModel&) = default;
};

}  // namespace oskel::bytes
