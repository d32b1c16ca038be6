/*
 * Chooses a buffer's payload decompressor and converts block commit errors to the general error
 * type.
 */
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_payload.h"

namespace oskel::bytes {

Result<Compression, FileMetaError> ingest_buf_payload_decompressor(
    std::span<const std::uint8_t> meta, std::optional<CompressionScheme>& cached) {
  // A scheme already in cached skips read_meta, so it must come from the same meta; a failed read
  // leaves cached empty, and the next call reads again.
  if (!cached) {
    auto scheme = CompressionScheme::read_meta(meta);
    if (!scheme) return fail(std::move(scheme).error());
    cached = *scheme;
  }
  return Compression::for_scheme(meta, *cached);
}

Result<void> IngestBlockCompletion::commit_page(std::uint8_t completion_kind) {
  auto r = block_.commit_page(completion_kind);
  if (!r) return fail(r.error().to_error());
  return {};
}

Result<void> IngestBlockCompletion::commit() {
  auto r = block_.commit();
  if (!r) return fail(r.error().to_error());
  return {};
}

}  // namespace oskel::bytes
