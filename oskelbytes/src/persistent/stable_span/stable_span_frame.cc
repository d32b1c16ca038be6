/*
 * Converts frame headers to and from their stored form, a tag byte followed by little-endian
 * fields at offsets fixed for the frame kind. Encoding into a vector goes through the raw-buffer
 * encoder, and decoding wraps try_decode, turning its bare reason into a full error value.
 */
#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"

#include "oskel/std/endian.h"

namespace oskel::bytes {

std::uint64_t FrameHeader::header_len() const {
  switch (kind) {
    case Kind::Event: return kSpanEventHeaderLen;
    case Kind::Meta: return kSpanMetaHeaderLen;
    case Kind::TrailingChunk: return kSpanTrailingHeaderLen;
  }
  return 0;
}

std::size_t FrameHeader::encode_to(std::uint8_t* out) const {
  switch (kind) {
    case Kind::Event:
      // The chunked flag has no field of its own; only the choice of tag records it.
      out[0] = chunked ? kSpanFirstChunkTag : kSpanEventTag;
      store_u128_le(out + kSpanTimestampOffset, timestamp);
      store_u16_le(out + kSpanEventLenOffset, payload_len);
      return kSpanEventHeaderLen;
    case Kind::Meta:
      out[0] = kSpanMetaTag;
      store_u32_le(out + kSpanMetaLenOffset, meta_len);
      return kSpanMetaHeaderLen;
    case Kind::TrailingChunk:
      out[0] = kSpanTrailingChunkTag;
      store_u16_le(out + kSpanTrailingLenOffset, payload_len);
      return kSpanTrailingHeaderLen;
  }
  return 0;
}

void FrameHeader::encode(std::vector<std::uint8_t>& out) const {
  // The buffer has the length of an event header, so the other kinds' headers must not be longer.
  std::uint8_t buf[kSpanEventHeaderLen];
  const std::size_t n = encode_to(buf);
  out.insert(out.end(), buf, buf + n);
}

Result<DecodedFrame, StableSpanFrameError> FrameHeader::decode(std::uint64_t offset,
                                                               std::span<const std::uint8_t> rest) {
  DecodedFrame f;
  StableSpanFrameError::Kind why{};
  if (try_decode(offset, rest, f, why)) return f;
  // rest[0] is read for InvalidIdent alone, which relies on try_decode giving that reason only
  // when a tag byte exists.
  switch (why) {
    case StableSpanFrameError::Kind::InvalidIdent:
      return fail(StableSpanFrameError::invalid_ident(rest[0]));
    case StableSpanFrameError::Kind::FrameAcrossPageBoundary:
      return fail(StableSpanFrameError::frame_across_page_boundary());
    default: return fail(StableSpanFrameError::input_too_short());
  }
}

}  // namespace oskel::bytes
