/*
 * Opens one ingest buffer for a region read, giving up at the first step that fails.
 * open_lazy_ingest_buf asks the live set for a handle and passes it a callback that scans the file
 * through open_ingest_buf_for_read. It then opens a record reader over the part of the region the
 * read wants, and picks the payload decompressor from that reader's current state.
 */
#include "oskel/bytes/store/stream/read/lazy_ingest_buf.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_payload.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"
#include "oskel/bytes/store/tick/reader_open_errors.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

// Intersects two half-open ranges: region [10, 20) and read [15, 30) give [15, 20). Two non-empty
// ranges that do not meet panic, while an empty input may give an empty result.
StreamRegionRange region_read_range(StreamRegionRange region, StreamRegionRange read) {
  const bool both = region.start < region.end && read.start < read.end;
  if (both && !stream_region_meets(region.start, region.end, read.start, read.end)) {
    panic("reads only returns useful ranges (region range `" + region.debug() +
          "` does not intersect read range `" + read.debug() + "`)");
  }
  StreamRegionRange out{std::max(region.start, read.start), std::min(region.end, read.end)};
  if (out.end < out.start) out.end = out.start;
  return out;
}

Result<IngestBuf, IngestBufError> open_ingest_buf_for_read(
    const std::filesystem::path& path, std::optional<std::uint64_t> committed_end) {
  auto scan = scan_ingest_buffer_file(path, committed_end);
  if (!scan) return fail(IngestBufError::read(path, scan.error().to_error()));
  // A recorded committed end is a block end: the bytes before it must be sound to the last one.
  const std::optional<std::uint64_t> end =
      committed_end ? (scan->corruption ? std::nullopt : std::optional(scan->file_length))
                    : ingest_buffer_committed_end(*scan);
  if (!end) return fail(IngestBufError::read(path, scan->corruption->to_error()));
  auto shared = std::make_shared<IngestBufShared>(path, scan->commits, *end);
  StoreMetrics::get().ingest_buf_open.add();
  return IngestBuf{std::move(shared), nullptr};
}

Result<LazyIngestBuf> open_lazy_ingest_buf(LiveSet& live, const ReadIngestBuf& buf,
                                           StreamRegionRange region, StreamRegionRange read,
                                           ReadDirection direction) {
  std::optional<std::uint64_t> committed_end;
  // The head's length becomes the committed end for the scan; without a head, the scan itself has
  // to show where committed data stops.
  if (buf.head) committed_end = buf.head->length();
  auto handle = live.open_ingest_buf(
      buf.buf, [&] { return open_ingest_buf_for_read(buf.buf.path, committed_end); });
  if (!handle) return fail(handle.error().to_error());
  const StreamRegionRange r = region_read_range(region, read);
  const IngestBufCommit* head = buf.head ? &*buf.head : nullptr;
  auto reader =
      IngestBufReader::open((*handle)->shared, head, direction == ReadDirection::Backwards,
                            IngestBufReader::Range{r.start, r.end});
  if (!reader) {
    return fail(IngestBufRecordReadError(
                    IngestBufRecordReadError::Kind::ReadIngestBufRecord,
                    IngestBufError::read(buf.buf.path, reader.error().to_error()).to_error())
                    .to_error());
  }
  std::optional<CompressionScheme> scheme;
  // The decompressor depends on the reader's state, so the reader must be open first. A failure
  // here is reported as ReadIngestBufMeta, one in opening the reader as ReadIngestBufRecord.
  auto compression = ingest_buf_payload_decompressor(reader->state().current(), scheme);
  if (!compression) {
    return fail(IngestBufRecordReadError(
                    IngestBufRecordReadError::Kind::ReadIngestBufMeta,
                    IngestBufError::read(buf.buf.path, compression.error().to_error()).to_error())
                    .to_error());
  }
  return LazyIngestBuf{buf.buf, std::move(*handle), std::move(*reader), *compression};
}

}  // namespace oskel::bytes
