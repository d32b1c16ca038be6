#pragma once

// Encoding record payloads for the ingest buffers a writer appends to. Each record is encoded
// under its file's scheme (uncompressed behind a CRC-32C, Snappy framing, or jz1 with the file's
// dictionary) and observed by the feature's dictionary trainer on the way. The encoder context
// belongs to one writer: its Snappy framer and scratch buffer are reused from record to record,
// so encoding allocates nothing per record once they have grown.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"
#include "oskel/bytes/store/tick/ingest_write_error.h"
#include "oskel/bytes/store/payload/compression_stats.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// Whether encoding a record lets the feature's trainer observe it, or leaves that to the caller,
// who then has the trainer observe the same texts, in the same order, before the trainer's state
// is read again (a jz1 record, which is always observed as it is encoded, counts as a read).
enum class TrainerUse { Observe, Leave };

struct PayloadEncoderContext {
  RecordEncodeState state;
  std::vector<std::uint8_t> scratch;
};

// Appends the encoded payload of `text` to `out` and returns the appended bytes (from `out`'s
// length on entry to its end). The trainer of `stats`, when there is one, is locked only to
// observe the text or to build the jz1 plan.
Result<std::span<const std::uint8_t>> encode_record_payload(
    PayloadEncoderContext& context, const Compression& compression, const CompressionStats& stats,
    std::span<const std::uint8_t> text, std::vector<std::uint8_t>& out,
    const PreparedText* prepared = nullptr, TrainerUse use = TrainerUse::Observe);

// Encodes into the context's scratch buffer and writes the record straight through `block` (the
// block is flushed before and after). An encoding failure is ReadRecordPayload and leaves the
// block untouched; a block failure is AddToIngestBuf. `key` is the record's full key.
Result<void, IngestWriteError> write_payload(
    PayloadEncoderContext& context, const Compression& compression, const CompressionStats& stats,
    std::span<const std::uint8_t> text, u128 key, IngestBlock& block,
    const PreparedText* prepared = nullptr, TrainerUse use = TrainerUse::Observe);

// The preparations of a run of texts (a batch of records, say), made on a thread other than the
// writer's: each text framed as a Snappy file stores it and cut into the trainer's pieces (for a
// trainer with the default `min_len`), kept in a few buffers that grow to the largest run.
class PreparedTexts {
 public:
  void clear();
  // Prepares the next text; the texts themselves are not kept.
  void add(std::span<const std::uint8_t> text);
  void add(std::string_view text) {
    add(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::size_t size() const { return records_.size(); }
  // The preparation of the i-th text added; it lasts until the next `add` or `clear`.
  PreparedText at(std::size_t i) const;

 private:
  struct Record {
    std::size_t framed_end = 0;
    std::size_t ends_end = 0;
    std::size_t hashes_end = 0;
    bool cut = false;
  };
  std::vector<Record> records_;
  // The framed texts back to back: `framed_size_` bytes in use out of `framed_capacity_`.
  std::unique_ptr<std::uint8_t[]> framed_;
  std::size_t framed_size_ = 0;
  std::size_t framed_capacity_ = 0;
  std::vector<std::uint32_t> ends_;
  std::vector<std::uint64_t> hashes_;
  std::size_t min_len_ = DictionaryTrainer().min_len;
};

}  // namespace oskel::bytes
