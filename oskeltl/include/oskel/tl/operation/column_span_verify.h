#pragma once

// The full read of the metric series' column spans that `check` and `repair` run over every
// `.cols` file the store's metadata names: the file opened as the engine opens it, every node of
// its id index walked, every descriptor decoded and every data stream a descriptor references read
// with its checksums, as the series readers read them. Nothing is written.

#include <filesystem>
#include <string>
#include <vector>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"
#include "oskel/tl/utility_error.h"

namespace oskel::tl {

// The first fault a read of the column span at `path` meets, none when every byte reads back
// sound. `written_size` is the size its record gives (0: none).
Result<std::optional<Error>> verify_column_span_file(const std::filesystem::path& path,
                                                     std::uint64_t written_size);

struct DamagedColumnSpan {
  bytes::StoreKey key;
  std::filesystem::path path;
  std::string line;  // "The `.cols` file {path} is corrupted: {fault and its causes}"
};

// Every "colspan-" record of the store's current metadata whose file a read finds damaged, in
// key order.
Result<std::vector<DamagedColumnSpan>, UtilityError> find_damaged_column_spans(
    const bytes::StoreFiles& files);

// Sets every damaged column span aside as junk and removes its record, in one metadata batch:
// the series keep every other span. One log line per span.
Result<std::vector<std::string>, UtilityError> set_aside_damaged_column_spans(
    const bytes::StoreFiles& files);

}  // namespace oskel::tl
