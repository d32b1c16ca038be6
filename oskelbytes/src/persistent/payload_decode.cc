#include "oskel/bytes/persistent/payload_decode.h"

#include "oskel/bytes/persistent/codec_metrics.h"
#include "oskel/bytes/persistent/compression/jz.h"
#include "oskel/bytes/persistent/compression/uncompressed.h"

namespace oskel::bytes {

namespace {

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The stored bytes in one piece: in place, or gathered into `into`.
std::span<const std::uint8_t> contiguous(ChunkedPayload payload, std::vector<std::uint8_t>& into) {
  if (auto whole = payload.contiguous()) return *whole;
  into.reserve(payload.remaining_len());
  read_payload_to_end(std::move(payload), into);
  return into;
}

Result<DecodedPayload> decode(PayloadDecodeScratch& s, const Compression& c,
                              ChunkedPayload payload) {
  CodecMetrics& m = CodecMetrics::get();
  DecodedPayload out;
  switch (c.kind()) {
    case Compression::Kind::Uncompressed: {
      m.read_record_uncompressed.increment();
      auto stored = contiguous(std::move(payload), s.output);
      auto text = OSKEL_TRY(uncompressed_payload_decode(stored));
      out.text = as_text(text);
      out.stored_len = stored.size();
      return out;
    }
    case Compression::Kind::Snappy: {
      m.read_record_snappy.increment();
      if (!s.snappy) s.snappy.emplace();
      out.stored_len = OSKEL_TRY(snappy_frame_decode(std::move(payload), s.output, &*s.snappy));
      out.text = as_text(s.output);
      return out;
    }
    case Compression::Kind::Jz: {
      m.read_record_jz.increment();
      auto stored = contiguous(std::move(payload), s.gather);
      auto header = OSKEL_TRY(JzHeader::read(stored, c.dictionary()));
      // The declared length was checked against the stored chunks by the header reader.
      s.output.reserve(header.decompressed_len);
      JzDecoder decoder(std::move(header));
      OSKEL_TRY(decoder.read_value(s.output));
      out.text = as_text(s.output);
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

Result<DecodedPayload> decode_record_payload(PayloadDecodeScratch& scratch,
                                             const Compression& compression,
                                             ChunkedPayload payload) {
  scratch.output.clear();
  scratch.gather.clear();
  auto r = decode(scratch, compression, std::move(payload));
  if (!r) scratch.release();
  return r;
}

void count_decoded_bytes(const PayloadDecodeScratch& scratch, const DecodedPayload& decoded) {
  CodecMetrics& m = CodecMetrics::get();
  m.read_bytes_compressed.add(decoded.stored_len);
  m.read_bytes_uncompressed.add(scratch.output.size());
}

bool id_within(u128 id, const IdBound& lower, const IdBound& upper) {
  return above(id, lower) && below(id, upper);
}

}  // namespace oskel::bytes
