/*
 * Checks a buffer's leading identifier, then locates the optional meta section, so that callers
 * learn where its records and the blocks after it lie.
 */
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_header.h"

#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"

namespace oskel::bytes {

Result<FileIdentifierKind, FileIdentifierError> IngestBufHeader::check_ident(
    std::span<const std::uint8_t> bytes) {
  return FileIdentifier::check_prefix(bytes, kCurrentKind, kOlderKinds);
}

Result<IngestBufHeader, IngestBufCorruption> IngestBufHeader::parse(
    std::span<const std::uint8_t> bytes) {
  using Marker = IngestBlockMarker;
  // Too short for an identifier, so the error names none.
  if (bytes.size() < kIdentLen) return fail(IngestBufCorruption::invalid_file_header(std::nullopt));
  auto kind = check_ident(bytes);
  if (!kind) return fail(IngestBufCorruption::invalid_file_header(kind.error().found()));
  IngestBufHeader h;
  h.kind = *kind;
  // Older kinds are never searched for a meta section; they keep the default offsets.
  if (h.kind != kCurrentKind || bytes.size() <= kMetaAt || bytes[kMetaAt] != Marker::kMetaByte)
    return h;
  // A meta section: its length, then its records, must lie inside the file.
  constexpr std::uint64_t kLengthAt = kMetaAt + Marker::kMetaLengthOffset;
  auto item = Marker::read(bytes, kMetaAt);
  if (!item) return fail(IngestBufCorruption::truncated_payload_length(kLengthAt));
  const std::uint32_t m = item->marker.length();
  const std::uint64_t left = bytes.size() - item->next;
  // Here left is below the 32-bit m, so the cast loses nothing: m = 12 with 10 bytes left reports
  // 12 and 10.
  if (left < m)
    return fail(IngestBufCorruption::truncated_payload(kLengthAt, m, static_cast<std::uint32_t>(left)));
  h.meta_start = item->next;
  h.meta_end = h.meta_start + m;
  h.body_start = h.meta_end;
  return h;
}

}  // namespace oskel::bytes
