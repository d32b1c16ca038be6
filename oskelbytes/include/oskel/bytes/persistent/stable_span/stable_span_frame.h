#pragma once

// The frames of a stable span file and their codec, shared by the builder, the reader and the
// verification.
//
// A span is cut into 4096-byte pages counted from file offset 0 and no frame crosses a page
// boundary, so every page boundary after the data start is a frame boundary. Frames (integers
// little-endian):
//   meta            0x21 [u32 N] [N bytes of meta records] [zero padding to the page end]
//   event           0x4B [u128 timestamp] [u16 L] [L payload] [P zeros] [u32 23 + L + P]
//   first chunk     0xB6  the same layout; trailing chunks follow
//   trailing chunk  0xC8 [u16 L] [L payload] [P zeros] [u32 end of frame - start of event]
// The padding P is never stored: both sides derive it from the frame's file offset, stretching a
// frame to its page end when it would leave 1 to 22 bytes (less than the smallest event frame)
// in the page. So an event frame starts at in-page offset 4073 at most and a trailing chunk at
// 4089 at most; a frame that would reach past the end of the page it begins in is refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oskel/std/byte_reader.h"
#include "oskel/std/endian.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

inline constexpr std::uint64_t kSpanPageSize = 4096;
inline constexpr std::uint8_t kSpanMetaTag = 0x21;
inline constexpr std::uint8_t kSpanEventTag = 0x4B;
inline constexpr std::uint8_t kSpanFirstChunkTag = 0xB6;
inline constexpr std::uint8_t kSpanTrailingChunkTag = 0xC8;
inline constexpr std::uint64_t kSpanEventHeaderLen = 19;
inline constexpr std::uint64_t kSpanTrailingHeaderLen = 3;
inline constexpr std::uint64_t kSpanMetaHeaderLen = 5;
inline constexpr std::uint64_t kSpanBackRefLen = 4;
// The smallest event frame: header and back reference around an empty payload.
inline constexpr std::uint64_t kSpanMinEventFrame = kSpanEventHeaderLen + kSpanBackRefLen;
// The last in-page offsets at which an event frame / a trailing chunk frame fits.
inline constexpr std::int64_t kSpanLastEventStart = 4073;
inline constexpr std::int64_t kSpanLastTrailingStart = 4089;
// Where the frames of a span without meta frame begin (just after the identifier).
inline constexpr std::uint64_t kSpanIdentifierLen = 8;

inline constexpr ErrorDomain kStableSpanFrameDomain{"stable span frame",
                                                    ErrorCategory::kCorruption};

// A frame that cannot be decoded or followed. Every variant means the span is corrupt.
class StableSpanFrameError : public TableError<StableSpanFrameError> {
 public:
  enum class Kind : int {
    InputTooShort,
    InvalidLength,
    InvalidIdent,
    InvalidBackReference,
    FrameAcrossPageBoundary,
    Corruption,
    TimestampRangeCorruption,
    TimestampOrderCorruption,
  };
  static constexpr const ErrorDomain& kDomain = kStableSpanFrameDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InputTooShort", "input buffer is shorter than the expected frame length"},
      {"InvalidLength",
       "data frame length is invalid. Header length: `{header}`. Trailer length: `{trailer}`",
       {"header", "trailer"}},
      {"InvalidIdent", "invalid frame identifier: `{found}`", {"found"}},
      {"InvalidBackReference", "invalid back reference: `{found}`", {"found"}},
      {"FrameAcrossPageBoundary", "frame crosses a page boundary"},
      {"Corruption", "the span data is corrupted"},
      {"TimestampRangeCorruption",
       "included timestamp {timestamp} is not within the span range {physical_range}",
       {"timestamp", "physical_range"}},
      {"TimestampOrderCorruption",
       "timestamp {timestamp} is out of order after timestamp {previous}",
       {"timestamp", "previous"}},
  };

  // A half-open range of timestamps, shown `start..end`.
  struct TimestampRange {
    u128 start = 0;
    u128 end = 0;
    std::string debug() const { return format_u128(start) + ".." + format_u128(end); }
    friend bool operator==(const TimestampRange&, const TimestampRange&) = default;
  };

  static StableSpanFrameError input_too_short() { return {Kind::InputTooShort}; }
  static StableSpanFrameError invalid_length(std::uint32_t header, std::uint32_t trailer) {
    return {Kind::InvalidLength, {header, trailer}};
  }
  static StableSpanFrameError invalid_ident(std::uint8_t found) {
    return {Kind::InvalidIdent, {found}};
  }
  static StableSpanFrameError invalid_back_reference(std::uint32_t found) {
    return {Kind::InvalidBackReference, {found}};
  }
  static StableSpanFrameError frame_across_page_boundary() {
    return {Kind::FrameAcrossPageBoundary};
  }
  static StableSpanFrameError corruption() { return {Kind::Corruption}; }
  static StableSpanFrameError timestamp_range_corruption(u128 timestamp, u128 start, u128 end) {
    return {Kind::TimestampRangeCorruption, {timestamp, TimestampRange{start, end}}};
  }
  // An event whose timestamp breaks the span's ascending order against the event read before it
  // (in file order, whichever way the scan walks).
  static StableSpanFrameError timestamp_order_corruption(u128 timestamp, u128 previous) {
    return {Kind::TimestampOrderCorruption, {timestamp, previous}};
  }

  // InvalidIdent's tag byte.
  std::uint8_t found_ident() const { return value_or<std::uint8_t>(0); }
  // InvalidBackReference's value.
  std::uint32_t found_back_reference() const { return value_or<std::uint32_t>(0); }
  u128 timestamp() const { return value_or<u128>(0); }
  TimestampRange physical_range() const { return value_or<TimestampRange>(1); }

 private:
  friend TableError;
  using TableError::TableError;
};

struct DecodedFrame;

// A frame's header, decoded or to be encoded. The padding is not stored; it follows from the
// frame's offset.
struct FrameHeader {
  enum class Kind : std::uint8_t { Event, Meta, TrailingChunk };

  Kind kind = Kind::Event;
  u128 timestamp = 0;              // Event
  std::uint16_t payload_len = 0;   // Event, TrailingChunk
  std::uint8_t padding = 0;        // Event, TrailingChunk (0 to 22)
  bool chunked = false;            // Event: a first chunk frame
  std::uint32_t meta_len = 0;      // Meta: N
  std::uint16_t meta_padding = 0;  // Meta: up to 4095

  static FrameHeader event(u128 timestamp, std::uint16_t len, bool chunked) {
    FrameHeader h;
    h.kind = Kind::Event;
    h.timestamp = timestamp;
    h.payload_len = len;
    h.chunked = chunked;
    return h;
  }
  static FrameHeader trailing_chunk(std::uint16_t len) {
    FrameHeader h;
    h.kind = Kind::TrailingChunk;
    h.payload_len = len;
    return h;
  }
  static FrameHeader meta(std::uint32_t len) {
    FrameHeader h;
    h.kind = Kind::Meta;
    h.meta_len = len;
    return h;
  }

  bool is_event_start() const { return kind == Kind::Event; }
  std::uint64_t header_len() const;
  // Appends the 19, 5 or 3 header bytes.
  void encode(std::vector<std::uint8_t>& out) const;
  // Writes the header bytes to the front of `out` (room for 19 bytes); the count written.
  std::size_t encode_to(std::uint8_t* out) const;

  // Decodes the frame at file offset `offset`, whose bytes to the end of the data are `rest`.
  static Result<DecodedFrame, StableSpanFrameError> decode(std::uint64_t offset,
                                                           std::span<const std::uint8_t> rest);
  // The same for scan loops: fills `out` and answers true, or answers false and leaves the
  // error's kind in `why` (InputTooShort, InvalidIdent or FrameAcrossPageBoundary; `decode`
  // gives the full error). Defined below.
  static bool try_decode(std::uint64_t offset, std::span<const std::uint8_t> rest,
                         DecodedFrame& out, StableSpanFrameError::Kind& why) noexcept;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

struct DecodedFrame {
  FrameHeader header;
  std::uint64_t payload_start = 0;  // file offsets
  std::uint64_t payload_end = 0;
  std::uint64_t next = 0;  // the offset just past the whole frame
  bool more = false;       // whether any bytes of the data follow the frame

  std::uint64_t full_len(std::uint64_t start) const { return next - start; }
};

// The layout of the chunks every data frame is made of, stated once for the reader, the builder
// and the verification. A chunk at file offset `start`: its tag, the timestamp when it begins an
// event, the payload length, the payload, the padding that follows from its offset, the back
// reference. The offsets of the fields inside a chunk's head:
inline constexpr std::size_t kSpanTimestampOffset = 1;
inline constexpr std::size_t kSpanTimestampLen = 16;
inline constexpr std::size_t kSpanEventLenOffset = kSpanTimestampOffset + kSpanTimestampLen;
inline constexpr std::size_t kSpanTrailingLenOffset = 1;
inline constexpr std::size_t kSpanMetaLenOffset = 1;

// The first part of a chunk's head that cannot be read, or none.
enum class SpanHeadFault : std::uint8_t { kNone, kShortTag, kUnknownTag, kShortTimestamp, kShortLength };

// A data chunk's head: its tag, the timestamp when it begins an event, its payload length.
struct SpanChunkHead {
  std::uint8_t tag = 0;
  u128 timestamp = 0;
  std::uint16_t payload_len = 0;
  std::uint8_t header_len = 0;

  bool begins_event() const { return tag != kSpanTrailingChunkTag; }
  bool chunked() const { return tag == kSpanFirstChunkTag; }
};

// Reads the head of a data chunk (event, first chunk or trailing chunk) from `r`, field by field;
// on a fault, the fields before the one that failed are kept in `out`.
inline SpanHeadFault read_chunk_head(ByteReader& r, SpanChunkHead& out) noexcept {
  const auto tag = r.u8();
  if (!tag) return SpanHeadFault::kShortTag;
  out.tag = *tag;
  if (out.tag == kSpanEventTag || out.tag == kSpanFirstChunkTag) {
    const auto t = r.le128();
    if (!t) return SpanHeadFault::kShortTimestamp;
    out.timestamp = *t;
    out.header_len = kSpanEventHeaderLen;
  } else if (out.tag == kSpanTrailingChunkTag) {
    out.timestamp = 0;
    out.header_len = kSpanTrailingHeaderLen;
  } else {
    return SpanHeadFault::kUnknownTag;
  }
  const auto len = r.le16();
  if (!len) return SpanHeadFault::kShortLength;
  out.payload_len = *len;
  return SpanHeadFault::kNone;
}

// The padding of a data frame at `frame_start` with a header of `header_len` bytes and `len`
// payload bytes: the rest of the page when the frame would leave 1 to 22 bytes in it, else 0.
constexpr std::uint64_t frame_padding(std::uint64_t frame_start, std::uint64_t header_len,
                                      std::uint64_t len) {
  const std::uint64_t r = (frame_start + header_len + len + kSpanBackRefLen) % kSpanPageSize;
  const std::uint64_t left = kSpanPageSize - r;
  return (r != 0 && left < kSpanMinEventFrame) ? left : 0;
}

// The zero bytes from `end` to the next page boundary (0 on a boundary).
constexpr std::uint64_t page_end_padding(std::uint64_t end) {
  const std::uint64_t r = end % kSpanPageSize;
  return r == 0 ? 0 : kSpanPageSize - r;
}

// Where the parts of a chunk lie (file offsets), from its start and head.
struct SpanChunkExtent {
  std::uint64_t payload_start = 0;
  std::uint64_t payload_end = 0;
  std::uint64_t padding = 0;
  std::uint64_t back_ref_at = 0;  // the padding ends here
  std::uint64_t end = 0;
  // A chunk never reaches past the end of the page it begins in.
  bool within_page = false;
};

constexpr SpanChunkExtent chunk_extent(std::uint64_t start, std::uint64_t header_len,
                                       std::uint64_t len) {
  SpanChunkExtent e;
  e.payload_start = start + header_len;
  e.payload_end = e.payload_start + len;
  e.padding = frame_padding(start, header_len, len);
  e.back_ref_at = e.payload_end + e.padding;
  e.end = e.back_ref_at + kSpanBackRefLen;
  e.within_page = e.end - (start - start % kSpanPageSize) <= kSpanPageSize;
  return e;
}

// The meta frame at `start` with `len` bytes of meta records, padded to its page end.
constexpr SpanChunkExtent meta_extent(std::uint64_t start, std::uint64_t len) {
  SpanChunkExtent e;
  e.payload_start = start + kSpanMetaHeaderLen;
  e.payload_end = e.payload_start + len;
  e.padding = page_end_padding(e.payload_end);
  e.back_ref_at = e.end = e.payload_end + e.padding;
  e.within_page = true;
  return e;
}

// The frame `e` describes, with the bytes `avail` from its start: true when all of it is there.
inline bool fill_decoded(std::uint64_t offset, std::uint64_t avail, const SpanChunkExtent& e,
                         DecodedFrame& out) noexcept {
  const std::uint64_t full = e.end - offset;
  if (avail < full) return false;
  out.payload_start = e.payload_start;
  out.payload_end = e.payload_end;
  out.next = e.end;
  out.more = full < avail;
  return true;
}

// The back reference that ends at `end` (where the chunk after it begins), or none when its 4
// bytes do not lie within `bytes`.
inline std::optional<std::uint32_t> back_ref_before(std::span<const std::uint8_t> bytes,
                                                    std::uint64_t end) noexcept {
  if (end < kSpanBackRefLen || end > bytes.size()) return std::nullopt;
  ByteReader r(bytes.subspan(static_cast<std::size_t>(end - kSpanBackRefLen), kSpanBackRefLen));
  return *r.le32();
}

inline bool FrameHeader::try_decode(std::uint64_t offset, std::span<const std::uint8_t> rest,
                                    DecodedFrame& out, StableSpanFrameError::Kind& why) noexcept {
  using K = StableSpanFrameError::Kind;
  const std::uint64_t avail = rest.size();
  why = K::InputTooShort;
  if (avail == 0) return false;
  ByteReader r(rest.first(static_cast<std::size_t>(std::min(avail, kSpanEventHeaderLen))));
  if (rest[0] == kSpanMetaTag) {
    (void)r.skip(kSpanMetaLenOffset);
    const auto len = r.le32();
    if (!len) return false;
    out.header = FrameHeader::meta(*len);
    const SpanChunkExtent e = meta_extent(offset, *len);
    out.header.meta_padding = static_cast<std::uint16_t>(e.padding);
    return fill_decoded(offset, avail, e, out);
  }
  SpanChunkHead head;
  switch (read_chunk_head(r, head)) {
    case SpanHeadFault::kNone: break;
    case SpanHeadFault::kUnknownTag: why = K::InvalidIdent; return false;
    default: return false;
  }
  const SpanChunkExtent e = chunk_extent(offset, head.header_len, head.payload_len);
  if (!e.within_page) {
    why = K::FrameAcrossPageBoundary;
    return false;
  }
  out.header.kind = head.begins_event() ? Kind::Event : Kind::TrailingChunk;
  out.header.timestamp = head.timestamp;
  out.header.payload_len = head.payload_len;
  out.header.padding = static_cast<std::uint8_t>(e.padding);
  out.header.chunked = head.chunked();
  out.header.meta_len = 0;
  out.header.meta_padding = 0;
  return fill_decoded(offset, avail, e, out);
}

}  // namespace oskel::bytes
