#pragma once

// The frames of a stable span file and their codec, shared by the builder and the reader.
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
// 4089 at most; the page room is computed signed, so a frame placed past those offsets is refused
// rather than wrapped into a huge room.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

inline bool FrameHeader::try_decode(std::uint64_t offset, std::span<const std::uint8_t> rest,
                                    DecodedFrame& out, StableSpanFrameError::Kind& why) noexcept {
  using K = StableSpanFrameError::Kind;
  const std::uint64_t avail = rest.size();
  if (avail == 0) {
    why = K::InputTooShort;
    return false;
  }
  const std::uint8_t* p = rest.data();
  const std::uint8_t tag = p[0];
  const std::int64_t in_page = static_cast<std::int64_t>(offset % kSpanPageSize);
  std::uint64_t header_len, len, full, pad;
  if (tag == kSpanEventTag || tag == kSpanFirstChunkTag || tag == kSpanTrailingChunkTag) {
    const bool event = tag != kSpanTrailingChunkTag;
    header_len = event ? kSpanEventHeaderLen : kSpanTrailingHeaderLen;
    if (avail < header_len) {
      why = K::InputTooShort;
      return false;
    }
    len = load_u16_le(p + header_len - 2);
    // The padding rule: stretch the frame to its page end when it would leave 1 to 22 bytes.
    const std::uint64_t r = (offset + header_len + len + kSpanBackRefLen) % kSpanPageSize;
    const std::uint64_t left = kSpanPageSize - r;
    pad = (r != 0 && left < kSpanMinEventFrame) ? left : 0;
    // Signed: a frame starting past the last in-page offset its kind allows has negative room.
    const std::int64_t last = event ? kSpanLastEventStart : kSpanLastTrailingStart;
    if (last - in_page < static_cast<std::int64_t>(len + pad)) {
      why = K::FrameAcrossPageBoundary;
      return false;
    }
    full = header_len + len + pad + kSpanBackRefLen;
    out.header.kind = event ? Kind::Event : Kind::TrailingChunk;
    out.header.payload_len = static_cast<std::uint16_t>(len);
    out.header.padding = static_cast<std::uint8_t>(pad);
    out.header.chunked = tag == kSpanFirstChunkTag;
    out.header.meta_len = 0;
    out.header.meta_padding = 0;
    out.header.timestamp = event ? load_u128_le(p + 1) : u128(0);
  } else if (tag == kSpanMetaTag) {
    header_len = kSpanMetaHeaderLen;
    if (avail < header_len) {
      why = K::InputTooShort;
      return false;
    }
    len = load_u32_le(p + 1);
    const std::uint64_t r = (offset + header_len + len) % kSpanPageSize;
    pad = r == 0 ? 0 : kSpanPageSize - r;
    full = header_len + len + pad;
    out.header = FrameHeader::meta(static_cast<std::uint32_t>(len));
    out.header.meta_padding = static_cast<std::uint16_t>(pad);
  } else {
    why = K::InvalidIdent;
    return false;
  }
  if (avail < full) {
    why = K::InputTooShort;
    return false;
  }
  out.payload_start = offset + header_len;
  out.payload_end = out.payload_start + len;
  out.next = offset + full;
  out.more = full < avail;
  return true;
}

// The padding of a data frame at `frame_start` with a header of `header_len` bytes and `len`
// payload bytes: the rest of the page when the frame would leave 1 to 22 bytes in it, else 0.
std::uint64_t frame_padding(std::uint64_t frame_start, std::uint64_t header_len, std::uint64_t len);
// The zero bytes from `end` to the next page boundary (0 on a boundary).
std::uint64_t page_end_padding(std::uint64_t end);

}  // namespace oskel::bytes
