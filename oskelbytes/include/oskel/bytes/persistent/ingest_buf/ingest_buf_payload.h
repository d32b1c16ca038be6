#pragma once

// What a reader of an ingest buffer needs before it decodes a record, and the abort seam of the
// write path over a real block.

#include <cstdint>
#include <optional>
#include <span>

#include "oskel/bytes/persistent/abandon.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// The payload decoder of a buffer's records, from its meta records (`IngestBufReadState::current`)
// and the calling reader's cached scheme. The scheme is read from the meta bytes only while the
// cache is empty and kept there for the later records of the same read; it stays empty when it
// cannot be read, and is kept when only the decoder cannot be built. Nothing is counted or
// locked. The caller wraps a failure with the buffer's corruption record.
Result<Compression, FileMetaError> ingest_buf_payload_decompressor(
    std::span<const std::uint8_t> meta, std::optional<CompressionScheme>& cached);

// An ingest block seen through the write path's abort seam: completion kind 2 ends it with the
// commit marker, 3 with the abort marker.
class IngestBlockCompletion final : public IngestBlockHandle {
 public:
  explicit IngestBlockCompletion(IngestBlock block) : block_(std::move(block)) {}

  void discard_entries() override { block_.discard_entries(); }
  Result<void> commit_page(std::uint8_t completion_kind) override;
  Result<void> commit() override;

  IngestBlock& block() { return block_; }

 private:
  IngestBlock block_;
};

}  // namespace oskel::bytes
