#pragma once

// Run-length encoded streams: zero or more runs back to back, each a header and fixed-width
// little-endian values. The first header byte decides the form:
//   1ccc nnnn             short repeat: width code c (repeat table), count n + 3 (3 .. 18)
//   01cc cnnn nnnn nnnn   long repeat, big-endian 16 bits: count n + 19 (19 .. 2,066)
//   00cc cnnn nnnn nnnn   singles, big-endian 16 bits: width code c (singles table), count n + 1
// A repeat's payload is one value of its width (none for width 0: the value is 0); a singles
// run's payload is `count` values. Widths: repeat table 0 1 2 3 4 6 8 16, singles table
// 1 2 3 4 5 6 8 16 bytes.
//
// Values read zero-extended (unsigned), sign-extended from the top bit of their last byte
// (signed), or as stored decimals (descriptor.h), by the column's value kind.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "oskel/columns/read/rle/rle_error.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/endian.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/decimal.h"

namespace oskel::columns {

inline constexpr std::array<std::uint8_t, 8> kRepeatWidths = {0, 1, 2, 3, 4, 6, 8, 16};
inline constexpr std::array<std::uint8_t, 8> kSinglesWidths = {1, 2, 3, 4, 5, 6, 8, 16};
inline constexpr std::uint32_t kMaxShortRepeat = 18;
inline constexpr std::uint32_t kMaxLongRepeat = 2066;
inline constexpr std::uint32_t kMaxSingles = 2048;

enum class RleRunKind : std::uint8_t { ShortRepeat, LongRepeat, Singles };

struct RleRun {
  RleRunKind kind = RleRunKind::Singles;
  std::uint8_t width = 0;  // bytes per value
  std::uint32_t count = 0;
  // width x count bytes for singles, width bytes for a repeat; a view of the cursor's window.
  std::span<const std::uint8_t> payload;

  bool is_repeat() const { return kind != RleRunKind::Singles; }
};

// The header of the next run: its kind, width and count. `IncompleteHeader` (1 more byte) when
// the stream ends or cannot be read inside it.
Result<RleRun> read_rle_run_header(StreamCursor& cursor);

// The next run with its payload; none at the end of the stream. A payload past the end of the
// stream is the cursor's error.
Result<std::optional<RleRun>> read_rle_run(StreamCursor& cursor);

// ---- value conversions --------------------------------------------------------------------

// The w (<= 16) little-endian bytes zero-extended to 128 bits.
inline u128 le_zero_extend(const std::uint8_t* p, std::size_t w) {
  std::uint8_t buf[16] = {};
  std::memcpy(buf, p, w);
  return load_u128_le(buf);
}

// The w (1 .. 16) little-endian bytes sign-extended to 128 bits.
inline i128 le_sign_extend(const std::uint8_t* p, std::size_t w) {
  std::uint8_t buf[16];
  std::memset(buf, (p[w - 1] & 0x80) != 0 ? 0xFF : 0x00, sizeof buf);
  std::memcpy(buf, p, w);
  return static_cast<i128>(load_u128_le(buf));
}

// An unsigned little-endian integer of 0 .. 16 bytes as a decimal of scale 0;
// `UnsupportedValueRange` at 2^96 or more.
Result<value::Decimal> unsigned_le_to_decimal(std::span<const std::uint8_t> bytes);
// A signed little-endian integer of 1 .. 16 bytes as a decimal of scale 0;
// `UnsupportedValueRange` for a magnitude of 2^96 or more.
Result<value::Decimal> sign_extend_le_to_decimal(std::span<const std::uint8_t> bytes);

// One little-endian value of w bytes as u64 or u16: `UnsupportedValueRange` at 2^96 or more,
// "value is not representable in `u64`" (`u16`) when it does not fit.
Result<std::uint64_t> le_value_to_u64(const std::uint8_t* p, std::size_t w);
Result<std::uint16_t> le_value_to_u16(const std::uint8_t* p, std::size_t w);

// The values of a payload of one width, one by one: widths 1, 2, 4 and 8 as machine words, any
// other width chunk by chunk (trailing bytes that do not fill a chunk are ignored). Width 0
// yields exactly one value 0.
class WidthValues {
 public:
  WidthValues() = default;
  WidthValues(std::span<const std::uint8_t> payload, std::size_t width)
      : p_(payload.data()), left_(width == 0 ? 1 : payload.size() / width), width_(width) {}

  std::size_t left() const { return left_; }
  std::size_t width() const { return width_; }
  // The next value's bytes (width bytes; none for width 0), or null when used up.
  const std::uint8_t* next_bytes() {
    if (left_ == 0) return nullptr;
    --left_;
    const std::uint8_t* at = p_;
    p_ += width_;
    return at;
  }
  // The next value zero-extended to u64 (widths up to 8), or none when used up.
  std::optional<std::uint64_t> next_u64_narrow() {
    if (left_ == 0) return std::nullopt;
    --left_;
    const std::uint8_t* at = p_;
    p_ += width_;
    switch (width_) {
      case 0: return 0;
      case 1: return at[0];
      case 2: return load_u16_le(at);
      case 4: return load_u32_le(at);
      case 8: return load_u64_le(at);
      default: return static_cast<std::uint64_t>(le_zero_extend(at, width_));
    }
  }

 private:
  const std::uint8_t* p_ = nullptr;
  std::size_t left_ = 0;
  std::size_t width_ = 0;
};

}  // namespace oskel::columns
