#include "oskel/bytes/persistent/ingest_buf/ingest_buf_verify.h"

#include <algorithm>
#include <set>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_header.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_payload.h"
#include "oskel/std/platform/mapped_region.h"

namespace oskel::bytes {

namespace {

using Marker = IngestBlockMarker;
using CK = IngestBufCorruption::Kind;

// The page a system writes back whole, and at whose boundaries an interrupted write stops.
constexpr std::uint64_t kPage = 4096;

// Whether every byte from the page boundary at or before `at` up to and including `at` is zero:
// the page holding `at` never reached the disk.
bool zeros_back_to_page(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  if (at >= bytes.size()) return false;
  for (std::uint64_t p = at - at % kPage; p <= at; ++p) {
    if (bytes[p] != 0) return false;
  }
  return true;
}

// Whether a defect after the last whole block is what an interrupted append leaves (see the
// header).
bool left_by_interrupted_write(std::span<const std::uint8_t> bytes,
                               const IngestBufCorruption& defect) {
  const std::uint64_t len = bytes.size();
  switch (defect.kind()) {
    case CK::UncommittedBlock: return true;
    case CK::TruncatedTimestamp:
    case CK::TruncatedPayloadLength:
    case CK::TruncatedPayload: return len % kPage == 0;
    case CK::ZeroTimestamp: return zeros_back_to_page(bytes, defect.header_start() + 1);
    case CK::InvalidBlockIdent:
      return defect.ident() == 0 && zeros_back_to_page(bytes, defect.header_start());
    default: return false;
  }
}

// Whether the record header at `at` and the payload its length names lie inside the bytes.
bool record_fits(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  auto item = Marker::read(bytes, static_cast<std::size_t>(at));
  return item && item->next + std::uint64_t{item->marker.length()} <= bytes.size();
}

// The blocks from `from` up to `limit`, walked as the read state indexes them: records gathered
// per block, kept at a commit marker and dropped at an abort marker. Bytes the walk cannot frame
// end it (the scan has reported them).
std::uint64_t walk_blocks(std::span<const std::uint8_t> bytes, std::uint64_t from,
                          std::uint64_t limit, std::vector<IngestBufBlockPlace>& out) {
  const std::span<const std::uint8_t> in = bytes.first(static_cast<std::size_t>(limit));
  IngestBufBlockPlace block{from, from, false, {}};
  std::uint64_t pos = from;
  std::uint64_t committed = from;
  while (pos < in.size()) {
    auto item = Marker::read(in, static_cast<std::size_t>(pos));
    if (!item) break;
    const Marker& m = item->marker;
    if (m.kind() == Marker::Kind::Record) {
      const std::uint64_t end = std::uint64_t{item->next} + m.length();
      if (end > in.size()) break;
      block.records.push_back({pos, item->next, end, m.timestamp()});
      pos = end;
      continue;
    }
    if (m.kind() == Marker::Kind::Meta) break;
    pos = item->next;
    if (m.kind() == Marker::Kind::Commit && !block.records.empty()) {
      block.end = pos;
      out.push_back(std::move(block));
    }
    committed = pos;
    block = IngestBufBlockPlace{pos, pos, false, {}};
  }
  return committed;
}

// The whole records from `from` on, up to the first bytes that are no record: the part of a block
// that damage cut off from its end marker.
IngestBufBlockPlace whole_records_from(std::span<const std::uint8_t> bytes, std::uint64_t from) {
  IngestBufBlockPlace block{from, from, true, {}};
  std::uint64_t pos = from;
  while (pos < bytes.size()) {
    auto item = Marker::read(bytes, static_cast<std::size_t>(pos));
    if (!item || item->marker.kind() != Marker::Kind::Record || item->marker.timestamp() == 0)
      break;
    const std::uint64_t end = std::uint64_t{item->next} + item->marker.length();
    if (end > bytes.size()) break;
    block.records.push_back({pos, item->next, end, item->marker.timestamp()});
    pos = end;
  }
  block.end = pos;
  return block;
}

}  // namespace

IngestBufVerification verify_ingest_buffer_bytes(std::span<const std::uint8_t> bytes,
                                                 const IngestBufExpectation& expected) {
  IngestBufVerification v;
  v.scan = scan_ingest_buffer_bytes(bytes);
  const std::uint64_t len = bytes.size();
  // Where the blocks begin, and the meta records; a damaged beginning has neither (the scan
  // reports it).
  std::span<const std::uint8_t> meta;
  v.body_start = IngestBufHeader::kIdentLen;
  if (auto header = IngestBufHeader::parse(bytes)) {
    v.body_start = header->body_start;
    meta = header->meta(bytes);
  }

  std::uint64_t sound_to = len;
  if (v.scan.corruption) {
    const IngestBufCorruptionInfo& found = *v.scan.corruption;
    sound_to = found.recover();
    if (sound_to == 0) {
      // The header itself: nothing of the file can be read.
      v.framing = found;
      return v;
    }
    const bool before_head = expected.write_head && sound_to < *expected.write_head;
    const bool tail = !v.scan.committed_after_defect && !before_head &&
                      (expected.write_head || left_by_interrupted_write(bytes, found.corruption()));
    if (tail) {
      v.tail = found;
    } else {
      v.framing = found;
    }
  } else if (expected.write_head && len < *expected.write_head) {
    v.framing.emplace(IngestBufCorruption::uncommitted_block(len), len);
  }

  v.committed_end = walk_blocks(bytes, v.body_start, sound_to, v.blocks);
  // Past damage inside the committed part, the walk takes up again: at the record after a record
  // whose key alone is zero (its length still frames it; the record is damaged, its block is not),
  // else at the next whole committed block. What follows is scanned as if the file began there,
  // as often as damage recurs.
  std::set<std::uint64_t> reported;
  std::vector<std::uint8_t> rest;
  const IngestBufScan* last = v.framing ? &v.scan : nullptr;
  std::uint64_t shift = 0;
  IngestBufScan again;
  while (last != nullptr && last->corruption) {
    const IngestBufCorruption& c = last->corruption->corruption();
    const std::uint64_t at = c.header_start() + shift;
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> patch;
    if (c.kind() == CK::ZeroTimestamp && record_fits(bytes, at)) {
      from = last->corruption->recover() + shift;
      patch = at;
    } else if (last->committed_after_defect) {
      from = first_committed_block_after(bytes, at);
    }
    if (!from) break;
    rest.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(v.body_start));
    rest.insert(rest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*from), bytes.end());
    shift = *from - v.body_start;
    if (patch) rest[static_cast<std::size_t>(*patch - shift + 1)] = 1;
    again = scan_ingest_buffer_bytes(rest);
    std::vector<IngestBufBlockPlace> more;
    walk_blocks(rest, v.body_start,
                again.corruption ? again.corruption->recover() : rest.size(), more);
    if (patch && (more.empty() || more.front().start != v.body_start)) break;
    if (patch) {
      v.records.emplace_back(IngestBufCorruption::zero_timestamp(*patch), *from);
      reported.insert(*patch);
    }
    for (IngestBufBlockPlace& block : more) {
      block.start += shift;
      block.end += shift;
      for (IngestBufRecordPlace& r : block.records) {
        r.header += shift;
        r.payload_start += shift;
        r.payload_end += shift;
      }
      v.blocks.push_back(std::move(block));
      v.kept_past_damage = true;
    }
    last = &again;
  }
  // The whole records of a block that damage cut off at its end were committed with it.
  if (!v.kept_past_damage && v.framing && v.scan.corruption && !v.scan.committed_after_defect) {
    IngestBufBlockPlace cut = whole_records_from(bytes, v.committed_end);
    if (!cut.records.empty()) {
      v.blocks.push_back(std::move(cut));
      v.kept_past_damage = true;
    }
  }

  // Every record a read returns: its key within the buffer's tick, its payload decoded.
  std::optional<CompressionScheme> scheme;
  auto codec = ingest_buf_payload_decompressor(meta, scheme);
  std::vector<std::uint8_t> text;
  for (const IngestBufBlockPlace& block : v.blocks) {
    for (const IngestBufRecordPlace& r : block.records) {
      if (reported.contains(r.header)) continue;
      if (expected.keys && (r.key < expected.keys->first || r.key >= expected.keys->second)) {
        v.records.emplace_back(IngestBufCorruption::out_of_bounds_timestamp(r.header),
                               block.start);
        continue;
      }
      if (!codec) {
        v.records.emplace_back(IngestBufCorruption::corrupt_payload(r.header, codec.error().to_error()),
                               block.start);
        continue;
      }
      text.clear();
      const auto payload = bytes.subspan(static_cast<std::size_t>(r.payload_start),
                                         static_cast<std::size_t>(r.payload_end - r.payload_start));
      if (auto decoded = codec->decode(ChunkedPayload::whole(payload), text); !decoded) {
        v.records.emplace_back(
            IngestBufCorruption::corrupt_payload(r.header, std::move(decoded).error()),
            block.start);
      }
    }
  }
  std::stable_sort(v.records.begin(), v.records.end(), [](const auto& a, const auto& b) {
    return a.corruption().header_start() < b.corruption().header_start();
  });
  return v;
}

Result<IngestBufVerification, IoErrorPath> verify_ingest_buffer_file(
    const std::filesystem::path& path, const IngestBufExpectation& expected) {
  auto view = platform::MappedRegion::map_file(path);
  if (!view) return fail(std::move(view).error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(view->data());
  return verify_ingest_buffer_bytes({data, static_cast<std::size_t>(view->size())}, expected);
}

}  // namespace oskel::bytes
