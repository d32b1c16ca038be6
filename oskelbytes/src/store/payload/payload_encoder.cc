#include "oskel/bytes/store/payload/payload_encoder.h"

#include <utility>

namespace oskel::bytes {

Result<std::span<const std::uint8_t>> encode_record_payload(PayloadEncoderContext& context,
                                                            const Compression& compression,
                                                            const CompressionStats& stats,
                                                            std::span<const std::uint8_t> text,
                                                            std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  auto n = encode_record_payload(compression, text, out, stats.shared_trainer(), context.state);
  if (!n) return fail(std::move(n).error());
  return std::span<const std::uint8_t>(out).subspan(before, *n);
}

Result<void, IngestWriteError> write_payload(PayloadEncoderContext& context,
                                             const Compression& compression,
                                             const CompressionStats& stats,
                                             std::span<const std::uint8_t> text, u128 key,
                                             IngestBlock& block) {
  // The scratch buffer leaves the context for the record; a failed encoding discards it.
  std::vector<std::uint8_t> scratch = std::exchange(context.scratch, {});
  scratch.clear();
  auto encoded = encode_record_payload(context, compression, stats, text, scratch);
  if (!encoded) {
    return fail(
        IngestWriteError(IngestWriteError::Kind::ReadRecordPayload, std::move(encoded).error()));
  }
  auto written = block.write_record(*encoded, key);
  context.scratch = std::move(scratch);
  if (!written) {
    return fail(
        IngestWriteError(IngestWriteError::Kind::AddToIngestBuf, written.error().to_error()));
  }
  return {};
}

}  // namespace oskel::bytes
