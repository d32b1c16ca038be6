#include "oskel/bytes/persistent/ingest_buf/ingest_buf_scan.h"

#include <algorithm>

#include "oskel/bytes/persistent/file_identifier.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/mapped_region.h"

namespace oskel::bytes {

namespace {

using Marker = IngestBlockMarker;

}  // namespace

IngestBufScan scan_ingest_buffer_bytes(std::span<const std::uint8_t> bytes) {
  IngestBufScan scan;
  const std::uint64_t len = bytes.size();
  scan.file_length = len;
  const auto defect = [&](IngestBufCorruption c, std::uint64_t recover) {
    scan.corruption.emplace(std::move(c), recover);
    return scan;
  };
  const auto left = [&](std::uint64_t at) { return at >= len ? 0 : len - at; };

  // Header.
  if (len < 8) return defect(IngestBufCorruption::invalid_file_header(std::nullopt), 0);
  const std::uint64_t ident = load_u64_le(bytes.data());
  std::uint64_t body = 8;
  if (ident == FileIdentifier::value(FileIdentifierKind::IngestBuf)) {
    body = 8;
  } else if (ident == FileIdentifier::value(FileIdentifierKind::IngestBufWithMeta)) {
    if (len > 8 && bytes[8] == Marker::kMetaByte) {
      if (left(9) < 4) return defect(IngestBufCorruption::truncated_payload_length(9), 0);
      const std::uint32_t m = load_u32_le(bytes.data() + 9);
      if (left(13) < m) {
        return defect(IngestBufCorruption::truncated_payload(
                          9, m, static_cast<std::uint32_t>(left(13))),
                      0);
      }
      body = 13 + std::uint64_t{m};
    }
  } else {
    return defect(IngestBufCorruption::invalid_file_header(ident), 0);
  }

  // Blocks.
  std::uint64_t b = body;
  while (b < len) {
    const std::uint8_t first = bytes[b];
    if (first == Marker::kCommitByte || first == Marker::kAbortByte) {
      return defect(IngestBufCorruption::zero_length_block(b), b);
    }
    if (first != Marker::kRecordByte) {
      return defect(IngestBufCorruption::invalid_block_ident(first, b), b);
    }
    std::uint64_t x = b;
    for (;;) {
      // A record header at x (its 0xEE already checked).
      if (left(x + 1) < 16) return defect(IngestBufCorruption::truncated_timestamp(x), b);
      const u128 ts = load_u128_le(bytes.data() + x + 1);
      if (ts == 0) return defect(IngestBufCorruption::zero_timestamp(x), b);
      if (!scan.timestamps) {
        scan.timestamps = std::pair<u128, u128>{ts, ts};
      } else {
        scan.timestamps->first = std::min(scan.timestamps->first, ts);
        scan.timestamps->second = std::max(scan.timestamps->second, ts);
      }
      if (left(x + 17) < 4) return defect(IngestBufCorruption::truncated_payload_length(x), b);
      const std::uint32_t n = load_u32_le(bytes.data() + x + 17);
      const std::uint64_t payload_at = x + Marker::kRecordHeaderLen;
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
        return defect(IngestBufCorruption::invalid_block_ident(next, x), b);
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
  using K = IngestBufCorruption::Kind;
  switch (scan.corruption->corruption().kind()) {
    case K::UncommittedBlock:
    case K::TruncatedTimestamp:
    case K::TruncatedPayloadLength:
    case K::TruncatedPayload:
      // These defects mean that the bytes ran out inside a block. A header that ran out (recover
      // 0) leaves no buffer at all.
      if (scan.corruption->recover() == 0) return std::nullopt;
      return scan.corruption->recover();
    default: return std::nullopt;
  }
}

Result<IngestBuf, IngestBufError> IngestBuf::open_writable(const std::filesystem::path& path) {
  if (auto s = platform::sync_file_by_path(path); !s) {
    return fail(IngestBufError::open(IoErrorPath(path, s.error())));
  }
  auto scan = scan_ingest_buffer_file(path);
  if (!scan) return fail(IngestBufError::inspect(path, scan.error().to_error()));
  if (scan->corruption) return fail(IngestBufError::corrupted(path, *scan->corruption));
  // A sound file ends exactly at a block end: new blocks follow the last one.
  auto shared = std::make_shared<IngestBufShared>(path, scan->commits, scan->file_length);
  auto writer = IngestBufFile::reopen(shared);
  if (!writer) return fail(IngestBufError::write(path, writer.error().to_error()));
  StoreMetrics::get().ingest_buf_open.add();
  return IngestBuf{std::move(shared), std::make_unique<IngestBufWriter>(std::move(*writer))};
}

}  // namespace oskel::bytes
