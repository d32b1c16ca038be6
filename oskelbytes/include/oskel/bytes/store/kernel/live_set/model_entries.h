#pragma once

// The model entries of the data files as the live set, the quarantine and the corruption registry
// read them: every entry names its file by id, full path and schema. The kernel model owns the
// full entries; index sets use `IndexSetModel` of the index set layer; these carry the fields the bookkeeping reads and are plain copyable values.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "oskel/bytes/persistent/index_set/index_set.h"
#include "oskel/bytes/store/file_id.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// A half-open range [start, end) of u128 values.
struct U128Range {
  u128 start = 0;
  u128 end = 0;
  friend bool operator==(const U128Range&, const U128Range&) = default;
};

struct IngestBufModelEntry {
  FileId file_id;
  std::filesystem::path path;
  Schema schema = Schema::Stream;
  U128Range tick_range;
  std::uint64_t order_within_tick = 0;
  std::uint8_t flags = 0;
  std::optional<std::uint64_t> known_length;
};

struct StableSpanModelEntry {
  FileId file_id;
  std::filesystem::path path;
  Schema schema = Schema::Stream;
  std::uint64_t file_length = 0;
  U128Range physical_range;
  U128Range logical_range;
  // Carried into the live set's handle for the readers; not interpreted here.
  std::uint64_t next = 0;
};

struct ColumnSpanModelEntry {
  FileId file_id;
  std::filesystem::path path;
  Schema schema = Schema::Series;
  U128Range range;
};

struct DocCollectionModelEntry {
  FileId file_id;
  std::filesystem::path path;
  Schema schema = Schema::Docs;
};

}  // namespace oskel::bytes
