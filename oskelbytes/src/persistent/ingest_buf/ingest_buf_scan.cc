#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"

#include <algorithm>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_header.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/mapped_region.h"
#include "oskel/std/read_ahead.h"

namespace oskel::bytes {

namespace {

using Marker = IngestBlockMarker;

// How far ahead of the record being checked the scan asks for its bytes.
constexpr std::uint64_t kScanReadAhead = 4096;

// Whether a whole committed block lies somewhere after the defect at `at` (see
// `first_committed_block_after`). A crash or a power cut damages only what follows the last block
// that reached the disk, so a committed block after a defect means the damage lies inside the
// committed part.
bool committed_block_after(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return first_committed_block_after(bytes, at).has_value();
}

}  // namespace

// A chain of sound records ending in a commit marker, starting right after the defect or right
// after an end marker. Every record start is walked at most once, so the search is linear in the
// bytes after the defect.
std::optional<std::uint64_t> first_committed_block_after(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t at) {
  const std::uint64_t len = bytes.size();
  if (at >= len) return std::nullopt;
  std::vector<bool> walked(static_cast<std::size_t>(len - at), false);
  const auto committed_block_at = [&](std::uint64_t x) {
    for (;;) {
      if (walked[static_cast<std::size_t>(x - at)]) return false;  // a chain already refuted
      walked[static_cast<std::size_t>(x - at)] = true;
      auto item = Marker::read(bytes, static_cast<std::size_t>(x));
      if (!item || item->marker.timestamp() == 0) return false;
      const std::uint64_t end = std::uint64_t{item->next} + item->marker.length();
      if (end >= len) return false;
      if (bytes[end] == Marker::kCommitByte) return true;
      if (bytes[end] != Marker::kRecordByte) return false;
      x = end;
    }
  };
  for (std::uint64_t p = at + 1; p < len; ++p) {
    if (bytes[p] != Marker::kRecordByte) continue;
    const std::uint8_t before = bytes[p - 1];
    if (p != at + 1 && before != Marker::kCommitByte && before != Marker::kAbortByte) continue;
    if (committed_block_at(p)) return p;
  }
  return std::nullopt;
}

IngestBufScan scan_ingest_buffer_bytes(std::span<const std::uint8_t> bytes) {
  IngestBufScan scan;
  const std::uint64_t len = bytes.size();
  scan.file_length = len;
  const auto defect = [&](IngestBufCorruption c, std::uint64_t recover) {
    scan.corruption.emplace(std::move(c), recover);
    return scan;
  };
  const auto left = [&](std::uint64_t at) { return at >= len ? 0 : len - at; };
  // A defect of a block at `at` (the offending byte or header) in the block beginning at `b`.
  const auto block_defect = [&](IngestBufCorruption c, std::uint64_t at, std::uint64_t b) {
    scan.committed_after_defect = committed_block_after(bytes, at);
    return defect(std::move(c), b);
  };

  auto header = IngestBufHeader::parse(bytes);
  if (!header) return defect(std::move(header).error(), 0);
  const std::uint64_t body = header->body_start;

  // Blocks. Each record's start is known only from the length just read: the read-ahead keeps
  // the chain of headers from waiting on memory.
  ForwardReadAhead ahead(bytes, body, kScanReadAhead);
  std::uint64_t b = body;
  while (b < len) {
    const std::uint8_t first = bytes[b];
    if (first == Marker::kCommitByte || first == Marker::kAbortByte) {
      return block_defect(IngestBufCorruption::zero_length_block(b), b, b);
    }
    if (first != Marker::kRecordByte) {
      return block_defect(IngestBufCorruption::invalid_block_ident(first, b), b, b);
    }
    std::uint64_t x = b;
    for (;;) {
      // A record header at x (its 0xEE already checked).
      ahead.reach(x);
      auto item = Marker::read(bytes, static_cast<std::size_t>(x));
      if (!item && item.error().field == x + Marker::kRecordTimestampOffset)
        return defect(IngestBufCorruption::truncated_timestamp(x), b);
      const u128 ts = item ? item->marker.timestamp() : item.error().timestamp;
      if (ts == 0) return block_defect(IngestBufCorruption::zero_timestamp(x), x, b);
      if (!scan.timestamps) {
        scan.timestamps = std::pair<u128, u128>{ts, ts};
      } else {
        scan.timestamps->first = std::min(scan.timestamps->first, ts);
        scan.timestamps->second = std::max(scan.timestamps->second, ts);
      }
      if (!item) return defect(IngestBufCorruption::truncated_payload_length(x), b);
      const std::uint32_t n = item->marker.length();
      const std::uint64_t payload_at = item->next;
      if (left(payload_at) < n) {
        return defect(IngestBufCorruption::truncated_payload(
                          x, n, static_cast<std::uint32_t>(left(payload_at))),
                      b);
      }
      ++scan.records;
      scan.payload_bytes += n;
      x = payload_at + n;
      if (x >= len) return defect(IngestBufCorruption::uncommitted_block(x), b);
      const std::uint8_t next = bytes[x];
      if (next == Marker::kRecordByte) continue;
      if (next == Marker::kCommitByte) {
        ++scan.commits;
      } else if (next == Marker::kAbortByte) {
        ++scan.aborts;
      } else {
        return block_defect(IngestBufCorruption::invalid_block_ident(next, x), x, b);
      }
      b = x + 1;
      break;
    }
  }
  return scan;
}

Result<IngestBufScan, IoErrorPath> scan_ingest_buffer_file(const std::filesystem::path& path,
                                                           std::optional<std::uint64_t> limit) {
  std::optional<platform::MappedRegion> view;
  if (limit) {
    auto prefix = platform::MappedRegion::map_file_prefix(path, *limit);
    if (!prefix) return fail(IoErrorPath(path, std::move(prefix).error()));
    view.emplace(std::move(*prefix));
  } else {
    auto whole = platform::MappedRegion::map_file(path);
    if (!whole) return fail(std::move(whole).error());
    view.emplace(std::move(*whole));
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(view->data());
  return scan_ingest_buffer_bytes({data, static_cast<std::size_t>(view->size())});
}

std::optional<std::uint64_t> ingest_buffer_committed_end(const IngestBufScan& scan) {
  if (!scan.corruption) return scan.file_length;
  // Every defect the scan finds past the header is reported with the end of the last whole
  // block before it; a defect in the header (or the meta section) recovers from 0.
  const std::uint64_t recover = scan.corruption->recover();
  if (recover == 0 || scan.committed_after_defect) return std::nullopt;
  return recover;
}

Result<IngestBuf, IngestBufError> IngestBuf::open_writable(const std::filesystem::path& path) {
  if (auto s = platform::sync_file_by_path(path); !s) {
    return fail(IngestBufError::open(IoErrorPath(path, s.error())));
  }
  return open_writable_unsynced(path);
}

Result<IngestBuf, IngestBufError> IngestBuf::open_writable_unsynced(
    const std::filesystem::path& path) {
  auto scan = scan_ingest_buffer_file(path);
  if (!scan) return fail(IngestBufError::inspect(path, scan.error().to_error()));
  return open_scanned_ingest_buf(path, *scan);
}

Result<IngestBuf, IngestBufError> open_scanned_ingest_buf(const std::filesystem::path& path,
                                                          const IngestBufScan& scan) {
  const std::optional<std::uint64_t> end = ingest_buffer_committed_end(scan);
  if (!end) return fail(IngestBufError::corrupted(path, *scan.corruption));
  // New blocks follow the last whole one; the writer cuts off the unfinished tail first.
  // The scan's record count takes in those of aborted blocks too: it is a bound.
  auto shared = std::make_shared<IngestBufShared>(path, scan.commits, *end, scan.records);
  auto writer = IngestBufFile::reopen(shared);
  if (!writer) return fail(IngestBufError::write(path, writer.error().to_error()));
  StoreMetrics::get().ingest_buf_open.add();
  return IngestBuf{std::move(shared), std::make_unique<IngestBufWriter>(std::move(*writer))};
}

Result<IngestBuf, IngestBufError> adopt_scanned_ingest_buf(const std::filesystem::path& path,
                                                           platform::File written,
                                                           std::span<const std::uint8_t> bytes,
                                                           const IngestBufScan& scan) {
  const std::optional<std::uint64_t> end = ingest_buffer_committed_end(scan);
  const bool whole = end && *end == bytes.size() &&
                     FileIdentifier::check_prefix(bytes, IngestBufHeader::kCurrentKind,
                                                  IngestBufHeader::kOlderKinds);
  if (!whole) {
    (void)written.close();
    return open_scanned_ingest_buf(path, scan);
  }
  auto shared = std::make_shared<IngestBufShared>(path, scan.commits, *end, scan.records);
  IngestBufWriter writer = IngestBufFile::adopt(shared, std::move(written));
  StoreMetrics::get().ingest_buf_open.add();
  return IngestBuf{std::move(shared), std::make_unique<IngestBufWriter>(std::move(writer))};
}

}  // namespace oskel::bytes
