#pragma once

// Opening one ingest buffer of a planned region for reading: through the live set's table of open
// files (a file already open is reused, a quarantined one refused, a newly opened one registered
// for later readers), limited to the part of the buffer inside the read range.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_reader.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// The six counts a region open reports, summed by the stream reader:
//  0, 1: an index set was opened for the span / a condition was evaluated over it;
//  2: a stable span was read; 3: a stable span was skipped (no page can match);
//  4: ingest buffers read; 5: always 0 here.
struct ReadStatistics {
  std::array<std::uint64_t, 6> values{};
  ReadStatistics& operator+=(const ReadStatistics& o) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] += o.values[i];
    return *this;
  }
  friend bool operator==(const ReadStatistics&, const ReadStatistics&) = default;
};

// One ingest buffer opened for a read: its model record, the live set's handle, the read and
// the decoder of its records.
struct LazyIngestBuf {
  IngestBufModel model;
  std::shared_ptr<IngestBuf> handle;
  IngestBufReader reader;
  Compression compression;
};

// Opens an existing ingest buffer file for reading up to its committed end: `committed_end` when
// the store recorded one (bytes past it belong to a commit that did not finish), else the end of
// the file's last whole block (a block a crash or a failed write left unfinished is not part of
// the buffer). Everything before the committed end is checked; a damaged file is a corruption
// error naming the path. Counts INGEST_BUF_OPEN.
Result<IngestBuf, IngestBufError> open_ingest_buf_for_read(
    const std::filesystem::path& path, std::optional<std::uint64_t> committed_end = std::nullopt);

// The part of a region inside a read range. Regions meet their read range by construction (a
// region and a non-empty range that do not meet stop the program); an empty range on either side
// reads nothing.
StreamRegionRange region_read_range(StreamRegionRange region, StreamRegionRange read);

// The buffer through the live set, read within the part of `region` inside `read`, up to the
// buffer's read head (none: what is committed when it is opened).
Result<LazyIngestBuf> open_lazy_ingest_buf(LiveSet& live, const ReadIngestBuf& buf,
                                           StreamRegionRange region, StreamRegionRange read,
                                           ReadDirection direction);

}  // namespace oskel::bytes
