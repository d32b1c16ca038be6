/*
 * Turns a stored record payload back into text and keeps the read counters. Each
 * decode_record_payload overload resets the caller's scratch, decodes by the record's codec and
 * releases the scratch on failure; the overloads differ in whether they take chunks or one span,
 * and in whether they count into the process-wide metrics or a tally. Decoded text is a view into
 * the stored bytes or the scratch output, so it must be used before the scratch serves another
 * record. Byte counts are added by a separate call to count_decoded_bytes.
 */
#include "oskel/bytes/store/payload/payload_decode.h"

#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"

namespace oskel::bytes {

namespace {

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The stored bytes whole: in place, or gathered into `into`.
std::span<const std::uint8_t> contiguous(ChunkedPayload&& payload,
                                         std::vector<std::uint8_t>& into) {
  if (auto whole = payload.contiguous()) return *whole;
  // The returned span covers all of `into`, so bytes left over from another record would become
  // part of this one. The callers therefore empty the buffer beforehand.
  into.reserve(payload.remaining_len());
  read_payload_to_end(std::move(payload), into);
  return into;
}

// The record counters, process-wide or a consumer's tally.
struct SharedRecordCounts {
  CodecMetrics& m = CodecMetrics::get();
  void uncompressed() { m.read_record_uncompressed.increment(); }
  void snappy() { m.read_record_snappy.increment(); }
  void jz() { m.read_record_jz.increment(); }
};

// A payload stored whole under a codec that reads it in place (every one but snappy,
// whose frame reader takes the chunked form): what `decode` gives for its contiguous payload.
template <class Counts>
Result<DecodedPayload> decode_in_place(PayloadDecodeScratch& s, const Compression& c,
                                       std::span<const std::uint8_t> stored, Counts counts) {
  DecodedPayload out;
  if (c.kind() == Compression::Kind::Jz) {
    counts.jz();
    const std::size_t len = OSKEL_TRY(jz_decode_reusing(stored, c.dictionary(), s.output));
    s.output_len = len;
    // The text is cut to the decoded length, not to the size of the output buffer, which is reused
    // between records and not cleared on this path.
    out.text = std::string_view(reinterpret_cast<const char*>(s.output.data()), len);
    out.stored_len = stored.size();
    return out;
  }
  // Every codec other than jz ends up here and is read as uncompressed, which is why the span
  // overload sends snappy records down the chunked path first.
  counts.uncompressed();
  s.output.clear();
  // Nothing is copied into the scratch, so its length is zero. A 100-byte record read in place
  // thus adds 100 to the compressed byte count and 0 to the uncompressed one.
  s.output_len = 0;
  auto text = OSKEL_TRY(uncompressed_payload_decode(stored));
  out.text = as_text(text);
  out.stored_len = stored.size();
  return out;
}

template <class Counts>
Result<DecodedPayload> decode(PayloadDecodeScratch& s, const Compression& c,
                              ChunkedPayload&& payload, Counts counts) {
  DecodedPayload out;
  switch (c.kind()) {
    case Compression::Kind::Uncompressed: {
      counts.uncompressed();
      s.output.clear();
      // Gathers into the output buffer only if the payload comes in pieces; output_len is then the
      // gathered size, and stays zero for a payload that is already whole.
      auto stored = contiguous(std::move(payload), s.output);
      s.output_len = s.output.size();
      auto text = OSKEL_TRY(uncompressed_payload_decode(stored));
      out.text = as_text(text);
      out.stored_len = stored.size();
      return out;
    }
    case Compression::Kind::Snappy: {
      counts.snappy();
      // The snappy state is built at the first snappy record and kept in the scratch for the
      // following ones.
      if (!s.snappy) s.snappy.emplace();
      s.output.clear();
      out.stored_len = OSKEL_TRY(snappy_frame_decode(std::move(payload), s.output, &*s.snappy));
      s.output_len = s.output.size();
      out.text = as_text(s.output);
      return out;
    }
    case Compression::Kind::Jz: {
      counts.jz();
      // Gathers into a buffer of its own, because s.output is where the decoder writes and cannot
      // hold its input at the same time.
      auto stored = contiguous(std::move(payload), s.gather);
      const std::size_t len = OSKEL_TRY(jz_decode_reusing(stored, c.dictionary(), s.output));
      s.output_len = len;
      out.text = std::string_view(reinterpret_cast<const char*>(s.output.data()), len);
      out.stored_len = stored.size();
      return out;
    }
  }
  return out;
}

bool above(u128 id, const IdBound& b) {
  switch (b.kind) {
    case IdBound::Kind::kIncluded: return id >= b.value;
    case IdBound::Kind::kExcluded: return id > b.value;
    case IdBound::Kind::kUnbounded: return true;
  }
  return true;
}

bool below(u128 id, const IdBound& b) {
  switch (b.kind) {
    case IdBound::Kind::kIncluded: return id <= b.value;
    case IdBound::Kind::kExcluded: return id < b.value;
    case IdBound::Kind::kUnbounded: return true;
  }
  return true;
}

}  // namespace

// Codec counters go up before decoding starts, so a record that then fails is still counted as
// read.
Result<DecodedPayload> decode_record_payload(PayloadDecodeScratch& scratch,
                                             const Compression& compression,
                                             ChunkedPayload payload) {
  scratch.output_len = 0;
  scratch.gather.clear();
  auto r = decode(scratch, compression, std::move(payload), SharedRecordCounts{});
  if (!r) scratch.release();
  return r;
}

// Takes the uncompressed size from the scratch rather than from `decoded`, so call it after the
// decode and before the scratch is used again.
void count_decoded_bytes(const PayloadDecodeScratch& scratch, const DecodedPayload& decoded) {
  CodecMetrics& m = CodecMetrics::get();
  m.read_bytes_compressed.add(decoded.stored_len);
  m.read_bytes_uncompressed.add(scratch.output_len);
}

void PayloadDecodeTally::publish() {
  // Takes the counts and zeroes them in one step, so publishing twice in a row adds nothing the
  // second time.
  const Counts c = std::exchange(counts_, {});
  if (c.uncompressed + c.snappy + c.jz == 0 && c.bytes_compressed + c.bytes_uncompressed == 0)
    return;
  CodecMetrics& m = CodecMetrics::get();
  if (c.uncompressed != 0) m.read_record_uncompressed.add(c.uncompressed);
  if (c.snappy != 0) m.read_record_snappy.add(c.snappy);
  if (c.jz != 0) m.read_record_jz.add(c.jz);
  if (c.bytes_compressed != 0) m.read_bytes_compressed.add(c.bytes_compressed);
  if (c.bytes_uncompressed != 0) m.read_bytes_uncompressed.add(c.bytes_uncompressed);
}

namespace {
// The decoders' counts, kept in the tally a read reports (its counts are the tally's own).
template <class Counts>
struct TallyCounts {
  // Held by reference, so increments reach the caller's tally although the decoders take this
  // object by value.
  Counts& c;
  void uncompressed() { ++c.uncompressed; }
  void snappy() { ++c.snappy; }
  void jz() { ++c.jz; }
};
template <class Counts>
TallyCounts(Counts&) -> TallyCounts<Counts>;
}  // namespace

Result<DecodedPayload> decode_record_payload(PayloadDecodeScratch& scratch,
                                             const Compression& compression, ChunkedPayload payload,
                                             PayloadDecodeTally& tally) {
  scratch.output_len = 0;
  scratch.gather.clear();
  auto r = decode(scratch, compression, std::move(payload), TallyCounts{tally.counts_});
  if (!r) scratch.release();
  return r;
}

Result<DecodedPayload> decode_record_payload(PayloadDecodeScratch& scratch,
                                             const Compression& compression,
                                             std::span<const std::uint8_t> stored,
                                             PayloadDecodeTally& tally) {
  // The snappy reader needs chunks, so the span is wrapped as a single one and handed to the
  // chunked overload, which does its own reset and release.
  if (compression.kind() == Compression::Kind::Snappy)
    return decode_record_payload(scratch, compression, ChunkedPayload::whole(stored), tally);
  scratch.output_len = 0;
  scratch.gather.clear();
  auto r = decode_in_place(scratch, compression, stored, TallyCounts{tally.counts_});
  if (!r) scratch.release();
  return r;
}

void count_decoded_bytes(const PayloadDecodeScratch& scratch, const DecodedPayload& decoded,
                         PayloadDecodeTally& tally) {
  tally.counts_.bytes_compressed += decoded.stored_len;
  tally.counts_.bytes_uncompressed += scratch.output_len;
}

// Both bounds must hold: an excluded lower bound of 10 with an included upper bound of 20 accepts
// 11 to 20. Bounds that cross accept nothing.
bool id_within(u128 id, const IdBound& lower, const IdBound& upper) {
  return above(id, lower) && below(id, upper);
}

}  // namespace oskel::bytes
