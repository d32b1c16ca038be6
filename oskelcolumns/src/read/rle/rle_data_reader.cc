#include "oskel/columns/read/rle/rle_data_reader.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "oskel/columns/read/descriptor/column_data_error.h"
#include "oskel/json/cpu.h"

namespace oskel::columns {

namespace {

// Widens `n` values of W bytes from `p` into `out`. Widths 1, 2 and 4 zero-extend two values
// per SSE4.1 instruction (the baseline ISA); width 8 is a copy (the host is little-endian).
template <std::size_t W>
void widen(const std::uint8_t* p, std::size_t n, std::uint64_t* out) {
  if constexpr (W == 8) {
    std::memcpy(out, p, n * 8);
  } else if constexpr (W == 1 || W == 2 || W == 4) {
    std::size_t i = 0;
    // Eight values per step: one 8-, 16- or 32-byte load.
    for (; i + 8 <= n; i += 8) {
      const std::uint8_t* at = p + i * W;
      __m128i lo, hi;
      if constexpr (W == 1) {
        std::uint64_t bytes;
        std::memcpy(&bytes, at, 8);
        const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvtepu8_epi64(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 2),
                         _mm_cvtepu8_epi64(_mm_srli_si128(v, 2)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4),
                         _mm_cvtepu8_epi64(_mm_srli_si128(v, 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 6),
                         _mm_cvtepu8_epi64(_mm_srli_si128(v, 6)));
        continue;
      } else if constexpr (W == 2) {
        lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvtepu16_epi64(lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 2),
                         _mm_cvtepu16_epi64(_mm_srli_si128(lo, 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4),
                         _mm_cvtepu16_epi64(_mm_srli_si128(lo, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 6),
                         _mm_cvtepu16_epi64(_mm_srli_si128(lo, 12)));
        continue;
      } else {
        lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvtepu32_epi64(lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 2),
                         _mm_cvtepu32_epi64(_mm_srli_si128(lo, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_cvtepu32_epi64(hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 6),
                         _mm_cvtepu32_epi64(_mm_srli_si128(hi, 8)));
      }
    }
    for (; i < n; ++i) {
      std::uint64_t v = 0;
      std::memcpy(&v, p + i * W, W);
      out[i] = v;
    }
  } else {
    // Two values per 16-byte load while the payload has 16 bytes from the pair on, spread into
    // two words by one byte shuffle (SSSE3, in the baseline ISA); then whole 8-byte loads masked
    // to W bytes; the last values byte by byte.
    constexpr std::uint64_t mask = (std::uint64_t{1} << (W * 8)) - 1;
    alignas(16) static constexpr auto kSpread = [] {
      std::array<std::int8_t, 16> m{};
      for (int b = 0; b < 8; ++b) {
        m[b] = b < static_cast<int>(W) ? static_cast<std::int8_t>(b) : -1;
        m[8 + b] = b < static_cast<int>(W) ? static_cast<std::int8_t>(W + b) : -1;
      }
      return m;
    }();
    const __m128i spread = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.data()));
    const std::size_t total = n * W;
    std::size_t i = 0;
    for (; i + 2 <= n && i * W + 16 <= total; i += 2) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * W));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_shuffle_epi8(v, spread));
    }
    for (; i < n && i * W + 8 <= total; ++i) out[i] = load_u64_le(p + i * W) & mask;
    for (; i < n; ++i) {
      std::uint64_t v = 0;
      std::memcpy(&v, p + i * W, W);
      out[i] = v;
    }
  }
}

// Widths 1, 2 and 4 with 32-byte stores: four values per instruction. The same values as
// `widen`, which runs where AVX2 is missing or the scalar paths are forced.
template <std::size_t W>
__attribute__((target("avx2"))) void widen_avx2(const std::uint8_t* p, std::size_t n,
                                                std::uint64_t* out) {
  if constexpr (W == 8) {
    // A copy of a few kilobytes that has just been checksummed (so sits in the first-level
    // cache): 32-byte moves, four at a time, beat the C library's string move at this size.
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * i + 32));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * i + 64));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * i + 96));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 4), b);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), c);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 12), d);
    }
    if (i < n) std::memcpy(out + i, p + 8 * i, (n - i) * 8);
    return;
  }
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint8_t* at = p + i * W;
    __m256i a, b;
    if constexpr (W == 1) {
      std::uint64_t bytes;
      std::memcpy(&bytes, at, 8);
      const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(bytes));
      a = _mm256_cvtepu8_epi64(v);
      b = _mm256_cvtepu8_epi64(_mm_srli_si128(v, 4));
    } else if constexpr (W == 2) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      a = _mm256_cvtepu16_epi64(v);
      b = _mm256_cvtepu16_epi64(_mm_srli_si128(v, 8));
    } else {
      a = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
      b = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 4), b);
  }
  widen<W>(p + i * W, n - i, out + i);
}

template <std::size_t W>
void widen_dispatch(const std::uint8_t* p, std::size_t n, std::uint64_t* out) {
  static const bool avx2 = json::json_avx2_enabled();
  if (avx2) {
    widen_avx2<W>(p, n, out);
  } else {
    widen<W>(p, n, out);
  }
}

}  // namespace

namespace detail {

void widen_values(const std::uint8_t* p, std::size_t n, std::size_t width, std::uint64_t* out,
                  bool vector) {
  switch (width) {
    case 1: vector ? widen_avx2<1>(p, n, out) : widen<1>(p, n, out); break;
    case 2: vector ? widen_avx2<2>(p, n, out) : widen<2>(p, n, out); break;
    case 3: widen<3>(p, n, out); break;
    case 4: vector ? widen_avx2<4>(p, n, out) : widen<4>(p, n, out); break;
    case 5: widen<5>(p, n, out); break;
    case 6: widen<6>(p, n, out); break;
    case 8: vector ? widen_avx2<8>(p, n, out) : widen<8>(p, n, out); break;
    default: break;
  }
}

}  // namespace detail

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
  return start_run(*run);
}

Result<bool> RleDataReader::start_run(const RleRun& run) {
  width_ = run.width;
  if (run.is_repeat()) {
    auto value = OSKEL_TRY(repeat_value_u64(run.payload, run.width));
    if (!value) return fail(column_data_error(ColumnDataError::Kind::MissingValue));
    repeat_value_ = *value;
    repeat_left_ = run.count;
  } else {
    singles_ = run.payload.data();
    singles_left_ = run.count;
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
        case 1: widen_dispatch<1>(singles_, n, dst); break;
        case 2: widen_dispatch<2>(singles_, n, dst); break;
        case 3: widen<3>(singles_, n, dst); break;
        case 4: widen_dispatch<4>(singles_, n, dst); break;
        case 5: widen<5>(singles_, n, dst); break;
        case 6: widen<6>(singles_, n, dst); break;
        case 8: widen_dispatch<8>(singles_, n, dst); break;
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
    // The next run, read as `advance` reads it (the same takes, so the same failures), except
    // that the values of 8-byte singles that fit are taken straight into `out`: the bytes are the
    // values, and the take copies them beside the checksums it computes. The rest of such a run
    // is left for the next call.
    if (ended_) break;
    if (cursor_.at_end()) {
      ended_ = true;
      break;
    }
    RleRun run = OSKEL_TRY(read_rle_run_header(cursor_));
    const std::uint64_t size =
        run.is_repeat() ? run.width : std::uint64_t{run.width} * std::uint64_t{run.count};
    if (!run.is_repeat() && run.width == 8) {
      const std::size_t fit = std::min<std::size_t>(run.count, out.size() - filled);
      run.payload = OSKEL_TRY(
          cursor_.take_into(size, reinterpret_cast<std::uint8_t*>(out.data() + filled), 8 * fit));
      OSKEL_TRY(start_run(run));
      singles_ += 8 * fit;
      singles_left_ -= fit;
      filled += fit;
      continue;
    }
    run.payload = OSKEL_TRY(cursor_.take(size));
    OSKEL_TRY(start_run(run));
  }
  return filled;
}

}  // namespace oskel::columns
