/*
 * Encodes record payloads for writing, either straight into an ingest block through a reusable
 * scratch buffer or ahead of time in a batch. PreparedTexts frames each text with snappy and cuts
 * it for the dictionary trainer, packing all results into shared arrays; at() hands a record's
 * part back as a PreparedText, which the encoding functions accept in place of doing that work
 * again.
 */
#include "oskel/bytes/store/payload/payload_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "oskel/bytes/persistent/compression/snappy_frame_into.h"

namespace oskel::bytes {

Result<std::span<const std::uint8_t>> encode_record_payload(
    PayloadEncoderContext& context, const Compression& compression, const CompressionStats& stats,
    std::span<const std::uint8_t> text, std::vector<std::uint8_t>& out,
    const PreparedText* prepared, TrainerUse use) {
  // `out` may already hold earlier records. The span is taken only after encoding, since appending
  // can move the buffer, and it stays valid until `out` changes again.
  const std::size_t before = out.size();
  // A jz1 record is observed as its plan is built; it is never left to the caller.
  SharedDictionaryTrainer* trainer =
      use == TrainerUse::Leave && compression.kind() != Compression::Kind::Jz
          ? nullptr
          : stats.shared_trainer();
  auto n = encode_record_payload(compression, text, out, trainer, context.state, prepared);
  if (!n) return fail(std::move(n).error());
  return std::span<const std::uint8_t>(out).subspan(before, *n);
}

Result<void, IngestWriteError> write_payload(PayloadEncoderContext& context,
                                             const Compression& compression,
                                             const CompressionStats& stats,
                                             std::span<const std::uint8_t> text, u128 key,
                                             IngestBlock& block, const PreparedText* prepared,
                                             TrainerUse use) {
  // The scratch buffer leaves the context for the record; a failed encoding discards it.
  std::vector<std::uint8_t> scratch = std::exchange(context.scratch, {});
  scratch.clear();
  auto encoded = encode_record_payload(context, compression, stats, text, scratch, prepared, use);
  if (!encoded) {
    return fail(
        IngestWriteError(IngestWriteError::Kind::ReadRecordPayload, std::move(encoded).error()));
  }
  auto written = block.write_record(*encoded, key);
  // The encoded span points into the scratch buffer, so the buffer goes back only once the block
  // has taken the record. It is returned even if the write failed, which keeps its capacity for
  // the next record.
  context.scratch = std::move(scratch);
  if (!written) {
    return fail(
        IngestWriteError(IngestWriteError::Kind::AddToIngestBuf, written.error().to_error()));
  }
  return {};
}

void PreparedTexts::clear() {
  // The framing buffer and its capacity are kept for the next batch; only its used size returns to
  // zero.
  records_.clear();
  framed_size_ = 0;
  ends_.clear();
  hashes_.clear();
}

void PreparedTexts::add(std::span<const std::uint8_t> text) {
  Record r;
  // Framed straight into spare room: the worst case is not zero-filled first.
  const std::size_t before = framed_size_;
  const std::size_t worst = snappy_frame_max_len(text.size());
  if (framed_capacity_ - before < worst) {
    // Grows at least twofold so that many small records do not each cause a copy. With 90 of 100
    // bytes used and a worst case of 40, the new capacity is max(130, 200) = 200.
    const std::size_t capacity = std::max(before + worst, framed_capacity_ * 2);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (before != 0) std::memcpy(grown.get(), framed_.get(), before);
    framed_ = std::move(grown);
    framed_capacity_ = capacity;
  }
  framed_size_ = before + snappy_frame_into(text, framed_.get() + before);
  r.framed_end = framed_size_;
  const std::size_t ends_before = ends_.size();
  const std::size_t hashes_before = hashes_.size();
  r.cut = DictionaryTrainer::cut_text(text, min_len_, ends_, hashes_);
  if (!r.cut) {
    // A failed cut may have appended some entries already. Dropping them leaves this record an
    // empty range, so the next one starts in the right place.
    ends_.resize(ends_before);
    hashes_.resize(hashes_before);
  }
  r.ends_end = ends_.size();
  r.hashes_end = hashes_.size();
  records_.push_back(r);
}

PreparedText PreparedTexts::at(std::size_t i) const {
  const Record& r = records_.at(i);
  const Record none;
  // Records store only where they end, and each starts where the one before it ended: with framed
  // ends of 40 and 100, record 1 covers bytes 40 to 99. The spans handed out are views that a
  // later add() or clear() can invalidate.
  const Record& p = i == 0 ? none : records_[i - 1];
  PreparedText t;
  t.snappy = std::span<const std::uint8_t>(framed_.get() + p.framed_end,
                                           r.framed_end - p.framed_end);
  if (r.cut) {
    t.cut = DictionaryTrainer::CutText{
        min_len_, std::span(ends_).subspan(p.ends_end, r.ends_end - p.ends_end),
        std::span(hashes_).subspan(p.hashes_end, r.hashes_end - p.hashes_end)};
  }
  return t;
}

}  // namespace oskel::bytes
