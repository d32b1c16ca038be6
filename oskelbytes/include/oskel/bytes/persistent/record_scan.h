#pragma once

// Walking the records of a stable span one by one and decoding each stored record by its file's
// compression scheme, for coalescing (rewriting records into a new span) and for training a
// compression dictionary from existing records.
//
// `PayloadScan` advances a scan by one record: it asks the span's reader for the next record
// (through the span's hit map when the scan has one) and hands the record out with the chunk
// ranges of its stored bytes within the mapped span. Every range is checked against the mapped
// bytes before a payload is built over it.
//
// `RecordReader` decodes one stored record: uncompressed (checked by its leading CRC-32C and
// decoded where it lies when contiguous), Snappy framing, or jz1 with the file's dictionary. It
// bumps the storage read counters and keeps its buffers from record to record, so steady-state
// reading does not allocate.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "oskel/bytes/persistent/chunked_payload.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/compression/jz_trainer.h"
#include "oskel/bytes/persistent/compression/snappy_frame.h"
#include "oskel/std/error.h"
#include "oskel/std/option_cell.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// Where the span's reader found the next record.
struct SpanRecordLocation {
  u128 key = 0;  // the record's header key, passed on to the rewrite
  // The stored bytes as one piece: its absolute file offset and length. When absent, the reader
  // put the record's chunk ranges (relative to the scan's base offset) into the scan's list.
  struct Piece {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
  };
  std::optional<Piece> piece;
};

// The stable span reader as the scan uses it (the span files fill it in).
class StableSpanRecordSource {
 public:
  virtual ~StableSpanRecordSource() = default;
  virtual bool has_hit_map() const = 0;
  // The next record, none at the end, or the reader's error; `chunks` is the scan's chunk list.
  virtual Result<std::optional<SpanRecordLocation>> next_hit_payload(
      std::vector<ChunkRange>& chunks) = 0;
  // The same through the span's hit map.
  virtual Result<std::optional<SpanRecordLocation>> next_hit_record(
      std::vector<ChunkRange>& chunks) = 0;
};

// One record handed out by a scan step.
struct ScannedRecord {
  u128 key = 0;
  ChunkedPayload payload;
};

class PayloadScan {
 public:
  PayloadScan() = default;

  // Starts the scan over a span's mapped bytes, which begin at file offset `base_offset`.
  // `source` and `bytes` must outlive the scan.
  void start(StableSpanRecordSource& source, std::span<const std::uint8_t> bytes,
             std::uint64_t base_offset);

  // The next record, or none when the scan is finished. A reader error, or a record whose
  // bytes lie outside the mapped span, is returned as an error. A scan that was never started
  // stops the program ("reading uninitialized cell").
  Result<std::optional<ScannedRecord>> step();

 private:
  struct Started {
    StableSpanRecordSource* source;
    std::span<const std::uint8_t> bytes;
    std::uint64_t base;
  };
  OptionCell<Started> state_;
  std::vector<ChunkRange> chunks_;
};

// Where a decoded record goes in the rewrite form.
class DecodedRecordSink {
 public:
  virtual ~DecodedRecordSink() = default;
  virtual Result<void> take(u128 key, std::span<const std::uint8_t> decoded) = 0;
};

// The span builder's append step as the rewrite sink uses it.
class StableSpanAppender {
 public:
  virtual ~StableSpanAppender() = default;
  virtual Result<void> append(u128 key, std::span<const std::uint8_t> encoded) = 0;
};

// The coalescer's sink: keeps the largest decoded length seen, re-encodes each record with the
// new file's codec and appends it to the new span.
class RewriteSink final : public DecodedRecordSink {
 public:
  RewriteSink(const Compression& target, StableSpanAppender& appender)
      : target_(target), appender_(appender) {}

  Result<void> take(u128 key, std::span<const std::uint8_t> decoded) override;
  std::uint64_t max_decoded_len() const { return max_decoded_len_; }

 private:
  const Compression& target_;
  StableSpanAppender& appender_;
  std::vector<std::uint8_t> scratch_;
  std::uint64_t max_decoded_len_ = 0;
};

class RecordReader {
 public:
  // Training form: feeds the decoded record to `trainer` (under its lock) when there is one and
  // adds the decoded length to `total`.
  Result<void> read_for_training(const Compression& compression, ChunkedPayload payload,
                                 SharedDictionaryTrainer* trainer, std::uint64_t& total);
  // Rewrite form: hands the decoded record to `sink` and returns its result.
  Result<void> read_for_rewrite(const Compression& compression, ScannedRecord record,
                                DecodedRecordSink& sink);

  // The record decoded by the last successful call (until the next call).
  std::span<const std::uint8_t> decoded() const { return decoded_; }

 private:
  // Decodes into `decoded_`; counts the record, then, on success, the bytes.
  Result<void> decode(const Compression& compression, ChunkedPayload payload);

  std::vector<std::uint8_t> gather_;
  std::vector<std::uint8_t> output_;
  std::optional<SnappyReadBuffers> snappy_;
  std::span<const std::uint8_t> decoded_;
};

}  // namespace oskel::bytes
