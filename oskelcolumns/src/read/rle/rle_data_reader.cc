#include "oskel/columns/read/rle/rle_data_reader.h"

#include <algorithm>
#include <cstring>

#include "oskel/columns/read/descriptor/column_data_error.h"

namespace oskel::columns {

namespace {

// Widens `n` values of W bytes from `p` into `out`.
template <std::size_t W>
void widen(const std::uint8_t* p, std::size_t n, std::uint64_t* out) {
  if constexpr (W == 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = p[i];
  } else if constexpr (W == 2 || W == 4 || W == 8) {
    using T = std::conditional_t<W == 2, std::uint16_t,
                                 std::conditional_t<W == 4, std::uint32_t, std::uint64_t>>;
    for (std::size_t i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, p + i * W, W);
      out[i] = v;  // little-endian host: the layout is the stored one
    }
  } else {
    // Whole 8-byte loads while the payload has 8 bytes from the value on, masked to W bytes;
    // the last values byte by byte.
    constexpr std::uint64_t mask = (std::uint64_t{1} << (W * 8)) - 1;
    const std::size_t total = n * W;
    std::size_t i = 0;
    for (; i < n && i * W + 8 <= total; ++i) out[i] = load_u64_le(p + i * W) & mask;
    for (; i < n; ++i) {
      std::uint64_t v = 0;
      std::memcpy(&v, p + i * W, W);
      out[i] = v;
    }
  }
}

}  // namespace

Result<std::optional<std::uint64_t>> RleDataReader::repeat_value_u64(
    std::span<const std::uint8_t> payload, std::size_t width) {
  if (width == 0) return std::optional<std::uint64_t>(0);
  if (payload.size() < width) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(OSKEL_TRY(le_value_to_u64(payload.data(), width)));
}

Result<bool> RleDataReader::advance() {
  if (ended_) return false;
  if (cursor_.at_end()) {
    ended_ = true;
    return false;
  }
  std::optional<RleRun> run = OSKEL_TRY(read_rle_run(cursor_));
  if (!run) {
    ended_ = true;
    return false;
  }
  width_ = run->width;
  if (run->is_repeat()) {
    auto value = OSKEL_TRY(repeat_value_u64(run->payload, run->width));
    if (!value) return fail(column_data_error(ColumnDataError::Kind::MissingValue));
    repeat_value_ = *value;
    repeat_left_ = run->count;
  } else {
    singles_ = run->payload.data();
    singles_left_ = run->count;
  }
  return true;
}

Result<std::optional<std::uint64_t>> RleDataReader::next_run_value() {
  while (repeat_left_ == 0 && singles_left_ == 0) {
    if (!OSKEL_TRY(advance())) return std::optional<std::uint64_t>();
  }
  return next();
}

Result<std::size_t> RleDataReader::read(std::span<std::uint64_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (repeat_left_ != 0) {
      const std::size_t n = std::min<std::uint64_t>(repeat_left_, out.size() - filled);
      std::fill_n(out.data() + filled, n, repeat_value_);
      repeat_left_ -= n;
      filled += n;
      continue;
    }
    if (singles_left_ != 0) {
      const std::size_t n = std::min<std::uint64_t>(singles_left_, out.size() - filled);
      std::uint64_t* dst = out.data() + filled;
      switch (width_) {
        case 1: widen<1>(singles_, n, dst); break;
        case 2: widen<2>(singles_, n, dst); break;
        case 3: widen<3>(singles_, n, dst); break;
        case 4: widen<4>(singles_, n, dst); break;
        case 5: widen<5>(singles_, n, dst); break;
        case 6: widen<6>(singles_, n, dst); break;
        case 8: widen<8>(singles_, n, dst); break;
        default:
          for (std::size_t i = 0; i < n; ++i)
            dst[i] = OSKEL_TRY(le_value_to_u64(singles_ + i * width_, width_));
          break;
      }
      singles_ += n * width_;
      singles_left_ -= n;
      filled += n;
      continue;
    }
    if (!OSKEL_TRY(advance())) break;
  }
  return filled;
}

}  // namespace oskel::columns
