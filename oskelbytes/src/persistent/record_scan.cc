#include "oskel/bytes/persistent/record_scan.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {
namespace {

Error outside_span(std::uint64_t start, std::uint64_t end, std::uint64_t len) {
  return corrupt_data_error(IoErrorKind::InvalidData,
                            "stable span record range " + std::to_string(start) + ".." +
                                std::to_string(end) + " is outside the mapped span of " +
                                std::to_string(len) + " bytes");
}

}  // namespace

void PayloadScan::start(StableSpanRecordSource& source, std::span<const std::uint8_t> bytes,
                        std::uint64_t base_offset) {
  state_.set(Started{&source, bytes, base_offset});
  chunks_.clear();
}

Result<std::optional<ScannedRecord>> PayloadScan::step() {
  Started& s = state_.get_mut();
  chunks_.clear();
  auto next = s.source->has_hit_map() ? s.source->next_hit_record(chunks_)
                                      : s.source->next_hit_payload(chunks_);
  if (!next) return fail(std::move(next).error());
  if (!*next) return std::optional<ScannedRecord>();
  const SpanRecordLocation& where = **next;
  const std::uint64_t len = s.bytes.size();

  if (where.piece) {
    // One piece at an absolute offset: relative to the mapped bytes it must lie inside them.
    const std::uint64_t off = where.piece->offset;
    if (off < s.base) return fail(outside_span(off, off + where.piece->len, len));
    const std::uint64_t start = off - s.base;
    if (start > len || where.piece->len > len - start)
      return fail(outside_span(start, start + where.piece->len, len));
    chunks_.assign(1, ChunkRange{static_cast<std::size_t>(start),
                                 static_cast<std::size_t>(start + where.piece->len)});
  } else {
    for (const ChunkRange& r : chunks_)
      if (r.start > r.end || r.end > len) return fail(outside_span(r.start, r.end, len));
  }

  ScannedRecord out{where.key, chunks_.empty()
                                   ? ChunkedPayload::whole({})
                                   : ChunkedPayload::from_chunks(s.bytes, std::move(chunks_))};
  chunks_ = {};
  return std::optional<ScannedRecord>(std::move(out));
}

Result<void> RewriteSink::take(u128 key, std::span<const std::uint8_t> decoded) {
  max_decoded_len_ = std::max<std::uint64_t>(max_decoded_len_, decoded.size());
  scratch_.clear();
  OSKEL_TRY(encode_record_payload(target_, decoded, scratch_));
  return appender_.append(key, scratch_);
}

Result<void> RecordReader::decode(const Compression& compression, ChunkedPayload payload) {
  output_.clear();
  gather_.clear();
  decoded_ = {};
  CodecMetrics& m = CodecMetrics::get();
  std::uint64_t stored_len = 0;
  switch (compression.kind()) {
    case Compression::Kind::Uncompressed: {
      m.read_record_uncompressed.increment();
      std::span<const std::uint8_t> stored;
      if (auto whole = payload.contiguous()) {
        stored = *whole;  // decoded where it lies
      } else {
        output_.reserve(payload.remaining_len());
        read_payload_to_end(std::move(payload), output_);
        stored = output_;
      }
      auto text = uncompressed_payload_decode(stored);
      if (!text) return fail(std::move(text).error());
      stored_len = stored.size();
      decoded_ = *text;
      break;
    }
    case Compression::Kind::Snappy: {
      m.read_record_snappy.increment();
      stored_len = payload.len();
      if (!snappy_) snappy_.emplace();
      auto consumed = snappy_frame_decode(std::move(payload), output_, &*snappy_);
      if (!consumed) return fail(std::move(consumed).error());
      decoded_ = output_;
      break;
    }
    case Compression::Kind::Jz: {
      m.read_record_jz.increment();
      std::span<const std::uint8_t> stored;
      if (auto whole = payload.contiguous()) {
        stored = *whole;
      } else {
        gather_.reserve(payload.remaining_len());
        read_payload_to_end(std::move(payload), gather_);
        stored = gather_;
      }
      auto header = JzHeader::read(stored, compression.dictionary());
      if (!header) return fail(std::move(header).error());
      // The header's length was checked against its chunks, so reserving it is bounded.
      output_.reserve(header->decompressed_len);
      JzDecoder decoder(std::move(*header));
      OSKEL_TRY(decoder.read_value(output_));
      stored_len = stored.size();
      decoded_ = output_;
      break;
    }
  }
  m.read_bytes_compressed.add(stored_len);
  m.read_bytes_uncompressed.add(output_.size());
  return {};
}

Result<void> RecordReader::read_for_training(const Compression& compression, ChunkedPayload payload,
                                             SharedDictionaryTrainer* trainer,
                                             std::uint64_t& total) {
  OSKEL_TRY(decode(compression, std::move(payload)));
  if (trainer) {
    std::lock_guard lock(trainer->mutex);
    trainer->trainer.observe_text(decoded_);
  }
  total += decoded_.size();
  return {};
}

Result<void> RecordReader::read_for_rewrite(const Compression& compression, ScannedRecord record,
                                            DecodedRecordSink& sink) {
  OSKEL_TRY(decode(compression, std::move(record.payload)));
  return sink.take(record.key, decoded_);
}

}  // namespace oskel::bytes
