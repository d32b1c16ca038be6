#pragma once

// Encoding record payloads for the ingest buffers a writer appends to. Each record is encoded
// under its file's scheme (uncompressed behind a CRC-32C, Snappy framing, or jz1 with the file's
// dictionary) and observed by the feature's dictionary trainer on the way. The encoder context
// belongs to one writer: its Snappy framer and scratch buffer are reused from record to record,
// so encoding allocates nothing per record once they have grown.

#include <cstdint>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/store/tick/ingest_write_error.h"
#include "oskel/bytes/store/payload/compression_stats.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

struct PayloadEncoderContext {
  RecordEncodeState state;
  std::vector<std::uint8_t> scratch;
};

// Appends the encoded payload of `text` to `out` and returns the appended bytes (from `out`'s
// length on entry to its end). The trainer of `stats`, when there is one, is locked only to
// observe the text or to build the jz1 plan.
Result<std::span<const std::uint8_t>> encode_record_payload(PayloadEncoderContext& context,
                                                            const Compression& compression,
                                                            const CompressionStats& stats,
                                                            std::span<const std::uint8_t> text,
                                                            std::vector<std::uint8_t>& out);

// Encodes into the context's scratch buffer and writes the record straight through `block` (the
// block is flushed before and after). An encoding failure is ReadRecordPayload and leaves the
// block untouched; a block failure is AddToIngestBuf. `key` is the record's full key.
Result<void, IngestWriteError> write_payload(PayloadEncoderContext& context,
                                             const Compression& compression,
                                             const CompressionStats& stats,
                                             std::span<const std::uint8_t> text, u128 key,
                                             IngestBlock& block);

}  // namespace oskel::bytes
