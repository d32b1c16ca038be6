#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"

#include "oskel/std/endian.h"

namespace oskel::bytes {

std::uint64_t frame_padding(std::uint64_t frame_start, std::uint64_t header_len,
                            std::uint64_t len) {
  const std::uint64_t end = frame_start + header_len + len + kSpanBackRefLen;
  const std::uint64_t r = end % kSpanPageSize;
  if (r == 0) return 0;
  const std::uint64_t left = kSpanPageSize - r;
  return left < kSpanMinEventFrame ? left : 0;
}

std::uint64_t page_end_padding(std::uint64_t end) {
  const std::uint64_t r = end % kSpanPageSize;
  return r == 0 ? 0 : kSpanPageSize - r;
}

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
      out[0] = chunked ? kSpanFirstChunkTag : kSpanEventTag;
      store_u128_le(out + 1, timestamp);
      store_u16_le(out + 17, payload_len);
      return kSpanEventHeaderLen;
    case Kind::Meta:
      out[0] = kSpanMetaTag;
      store_u32_le(out + 1, meta_len);
      return kSpanMetaHeaderLen;
    case Kind::TrailingChunk:
      out[0] = kSpanTrailingChunkTag;
      store_u16_le(out + 1, payload_len);
      return kSpanTrailingHeaderLen;
  }
  return 0;
}

void FrameHeader::encode(std::vector<std::uint8_t>& out) const {
  std::uint8_t buf[kSpanEventHeaderLen];
  const std::size_t n = encode_to(buf);
  out.insert(out.end(), buf, buf + n);
}

Result<DecodedFrame, StableSpanFrameError> FrameHeader::decode(
    std::uint64_t offset, std::span<const std::uint8_t> rest) {
  if (rest.empty()) return fail(StableSpanFrameError::input_too_short());
  const std::uint8_t tag = rest[0];
  // Room left in the page for payload and padding, signed: a frame starting past the last
  // in-page offset its kind allows has a negative room and is refused, never wrapped.
  const std::int64_t in_page = static_cast<std::int64_t>(offset % kSpanPageSize);
  DecodedFrame f;
  std::uint64_t full = 0;
  switch (tag) {
    case kSpanMetaTag: {
      if (rest.size() < kSpanMetaHeaderLen) return fail(StableSpanFrameError::input_too_short());
      const std::uint32_t n = load_u32_le(rest.data() + 1);
      const std::uint64_t pad = page_end_padding(offset + kSpanMetaHeaderLen + n);
      f.header = FrameHeader::meta(n);
      f.header.meta_padding = static_cast<std::uint16_t>(pad);
      f.payload_start = offset + kSpanMetaHeaderLen;
      f.payload_end = f.payload_start + n;
      full = kSpanMetaHeaderLen + n + pad;
      break;
    }
    case kSpanEventTag:
    case kSpanFirstChunkTag: {
      if (rest.size() < kSpanEventHeaderLen) return fail(StableSpanFrameError::input_too_short());
      const u128 t = load_u128_le(rest.data() + 1);
      const std::uint16_t len = load_u16_le(rest.data() + 17);
      const std::uint64_t pad = frame_padding(offset, kSpanEventHeaderLen, len);
      if (kSpanLastEventStart - in_page < static_cast<std::int64_t>(len + pad))
        return fail(StableSpanFrameError::frame_across_page_boundary());
      f.header = FrameHeader::event(t, len, tag == kSpanFirstChunkTag);
      f.header.padding = static_cast<std::uint8_t>(pad);
      f.payload_start = offset + kSpanEventHeaderLen;
      f.payload_end = f.payload_start + len;
      full = kSpanMinEventFrame + len + pad;
      break;
    }
    case kSpanTrailingChunkTag: {
      if (rest.size() < kSpanTrailingHeaderLen)
        return fail(StableSpanFrameError::input_too_short());
      const std::uint16_t len = load_u16_le(rest.data() + 1);
      const std::uint64_t pad = frame_padding(offset, kSpanTrailingHeaderLen, len);
      if (kSpanLastTrailingStart - in_page < static_cast<std::int64_t>(len + pad))
        return fail(StableSpanFrameError::frame_across_page_boundary());
      f.header = FrameHeader::trailing_chunk(len);
      f.header.padding = static_cast<std::uint8_t>(pad);
      f.payload_start = offset + kSpanTrailingHeaderLen;
      f.payload_end = f.payload_start + len;
      full = kSpanTrailingHeaderLen + len + pad + kSpanBackRefLen;
      break;
    }
    default:
      return fail(StableSpanFrameError::invalid_ident(tag));
  }
  if (rest.size() < full) return fail(StableSpanFrameError::input_too_short());
  f.next = offset + full;
  f.more = full < rest.size();
  return f;
}

}  // namespace oskel::bytes
