#pragma once

// The values of a run-length data stream as u64, repeats expanded, one by one (`next`) or many at
// a time (`read`). `read` widens whole payloads with vector instructions: widths 1, 2 and 4 with
// 32-byte stores on AVX2 processors (unless OSKEL_FORCE_SCALAR is set) and 16-byte ones
// elsewhere, widths 3, 5 and 6 by byte shuffles, width 8 as a copy (32-byte moves on AVX2
// processors; the part of a run that fits the buffer is copied by the cursor beside its
// checksums). Only 16-byte values can fail to convert.

#include <cstdint>
#include <optional>
#include <span>

#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/columns/read/stream/stream_cursor.h"
#include "oskel/std/endian.h"
#include "oskel/std/error.h"

namespace oskel::columns {

class RleDataReader {
 public:
  explicit RleDataReader(StreamCursor cursor) : cursor_(std::move(cursor)) {}

  // The next row's value; none once the stream is exhausted (and on every later call).
  Result<std::optional<std::uint64_t>> next() {
    if (repeat_left_ != 0) [[likely]] {
      --repeat_left_;
      return repeat_value_;
    }
    if (singles_left_ != 0) [[likely]] {
      const std::uint8_t* at = singles_;
      singles_ += width_;
      --singles_left_;
      switch (width_) {
        case 1: return std::uint64_t{at[0]};
        case 2: return std::uint64_t{load_u16_le(at)};
        case 4: return std::uint64_t{load_u32_le(at)};
        case 8: return load_u64_le(at);
        default: return OSKEL_TRY(next_u64(at, width_));
      }
    }
    return next_run_value();
  }

  // Fills `out` from the front with the next values; fewer than its size only at the end of the
  // stream. The count filled.
  Result<std::size_t> read(std::span<std::uint64_t> out);

  // A repeat's value: 0 for width 0, none for an empty payload of another width.
  static Result<std::optional<std::uint64_t>> repeat_value_u64(
      std::span<const std::uint8_t> payload, std::size_t width);
  // One value of a generic width as u64.
  static Result<std::uint64_t> next_u64(const std::uint8_t* p, std::size_t width) {
    return le_value_to_u64(p, width);
  }

  const StreamCursor& cursor() const { return cursor_; }

 private:
  // Reads runs until one yields a value; none at the end.
  Result<std::optional<std::uint64_t>> next_run_value();
  // Moves to the next run; false at the end of the stream.
  Result<bool> advance();
  // Makes a run just read (with its payload) the current one; true.
  Result<bool> start_run(const RleRun& run);

  StreamCursor cursor_;
  std::uint64_t repeat_value_ = 0;
  std::uint64_t repeat_left_ = 0;
  const std::uint8_t* singles_ = nullptr;
  std::uint64_t singles_left_ = 0;
  std::uint8_t width_ = 0;
  bool ended_ = false;
};

namespace detail {
// The bulk decoding of `n` values of `width` bytes (1 .. 6 or 8), by its 32-byte vector path
// (`vector`, AVX2 processors only) or its SSE twin, for tests.
void widen_values(const std::uint8_t* p, std::size_t n, std::size_t width, std::uint64_t* out,
                  bool vector);
}  // namespace detail

}  // namespace oskel::columns
