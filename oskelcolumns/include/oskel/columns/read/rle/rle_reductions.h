#pragma once

// Sum, min and max of numeric column values computed run by run straight from the run payloads:
// a repeat contributes its one value weighted by the number of selected rows it covers, a singles
// run only the values at the selected positions. Positions index the values of a singles run in
// ascending order; an empty list addresses a repeat's one value.
//
// Values decode by kind: unsigned (zero-extended, below 2^96), signed (sign-extended, magnitude
// below 2^96) and stored decimals (a 1-byte value is a signed byte). Widths 1, 2, 4 and 8 of the
// integer kinds are read as machine words; width 0 is the value 0.
//
// An overflowing sum is not an error: it sets the accumulator's sticky overflow flag, after which
// sums read nothing more.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <span>

#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/rle/rle_data_reader.h"
#include "oskel/columns/read/rle/rle_error.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/json/cpu.h"
#include "oskel/std/endian.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/decimal.h"

namespace oskel::columns {

enum class NumericKind : std::uint8_t { Unsigned, Signed, Decimal };

template <NumericKind K>
struct NumericTraits;

template <>
struct NumericTraits<NumericKind::Unsigned> {
  using T = u128;
  static T zero() { return 0; }
  static T greatest() { return kU128Max; }
  static T least() { return 0; }
  static Result<T> decode(const std::uint8_t* p, std::size_t w) {
    switch (w) {
      case 0: return T{0};
      case 1: return T{p[0]};
      case 2: return T{load_u16_le(p)};
      case 4: return T{load_u32_le(p)};
      case 8: return T{load_u64_le(p)};
      default: break;
    }
    const u128 v = le_zero_extend(p, w > 16 ? 16 : w);
    if (v >= value::Decimal::kCoefficientLimit)
      return fail(RleError::unsupported_value_range().to_error());
    return v;
  }
  static bool less(const T& a, const T& b) { return a < b; }
};

template <>
struct NumericTraits<NumericKind::Signed> {
  using T = i128;
  static T zero() { return 0; }
  static T greatest() { return static_cast<i128>(kU128Max >> 1); }
  static T least() { return -greatest() - 1; }
  static Result<T> decode(const std::uint8_t* p, std::size_t w) {
    switch (w) {
      case 0: return T{0};
      case 1: return T{static_cast<std::int8_t>(p[0])};
      case 2: return T{static_cast<std::int16_t>(load_u16_le(p))};
      case 4: return T{static_cast<std::int32_t>(load_u32_le(p))};
      case 8: return T{static_cast<std::int64_t>(load_u64_le(p))};
      default: break;
    }
    const value::Decimal d =
        OSKEL_TRY(sign_extend_le_to_decimal(std::span<const std::uint8_t>(p, w > 16 ? 16 : w)));
    auto v = d.to_i128();
    if (!v) return fail(EncodedDataError::make(EncodedDataError::Kind::DecimalConversion));
    return *v;
  }
  static bool less(const T& a, const T& b) { return a < b; }
};

template <>
struct NumericTraits<NumericKind::Decimal> {
  using T = value::Decimal;
  static T zero() { return value::Decimal(); }
  static T greatest() {
    return *value::Decimal::from_parts(value::Decimal::kCoefficientLimit - 1, 0, false);
  }
  static T least() {
    return *value::Decimal::from_parts(value::Decimal::kCoefficientLimit - 1, 0, true);
  }
  static Result<T> decode(const std::uint8_t* p, std::size_t w) {
    if (w == 0) return value::Decimal();
    if (w == 1) return value::Decimal::from_i64(static_cast<std::int8_t>(p[0]));
    std::uint8_t buf[16] = {};
    std::memcpy(buf, p, w > 16 ? 16 : w);
    return decode_stored_decimal(std::span<const std::uint8_t, 16>(buf, 16));
  }
  static bool less(const T& a, const T& b) { return a.compare(b) < 0; }
};

// Any value of a kind as a decimal (for predicates).
template <NumericKind K>
Result<value::Decimal> decode_as_decimal(const std::uint8_t* p, std::size_t w) {
  if constexpr (K == NumericKind::Decimal) {
    return NumericTraits<K>::decode(p, w);
  } else if constexpr (K == NumericKind::Unsigned) {
    const u128 v = OSKEL_TRY(NumericTraits<K>::decode(p, w));
    return *value::Decimal::from_parts(v, 0, false);
  } else {
    if (w == 0) return value::Decimal();
    if (w == 1 || w == 2 || w == 4 || w == 8) {
      const i128 v = OSKEL_TRY(NumericTraits<K>::decode(p, w));
      return *value::Decimal::from_i128(v);
    }
    return sign_extend_le_to_decimal(std::span<const std::uint8_t>(p, w > 16 ? 16 : w));
  }
}

template <NumericKind K>
struct SumAccumulator {
  typename NumericTraits<K>::T value = NumericTraits<K>::zero();
  bool overflow = false;
  bool has_value = false;
};

template <NumericKind K>
struct MinAccumulator {
  typename NumericTraits<K>::T value = NumericTraits<K>::greatest();
  bool has_value = false;
};

template <NumericKind K>
struct MaxAccumulator {
  typename NumericTraits<K>::T value = NumericTraits<K>::least();
  bool has_value = false;
};

// Calls f(value bytes) for the value at each position (the one value for an empty list).
template <class F>
Result<void> for_each_position(const RleRun& run, std::span<const std::uint64_t> positions, F&& f) {
  const std::size_t w = run.width;
  if (positions.empty()) return f(run.payload.data());
  for (std::uint64_t p : positions) OSKEL_TRY(f(run.payload.data() + p * w));
  return {};
}

// Whether the positions are one stretch [first, first + n) of a singles run.
inline bool contiguous(std::span<const std::uint64_t> positions) {
  return !positions.empty() && positions.back() - positions.front() + 1 == positions.size();
}

// Widths of at most 8 bytes are read as 64-bit words, without the 16-byte path.
inline bool native_width(std::size_t w) { return w >= 1 && w <= 8; }

// The w (1 .. 8) little-endian bytes zero-extended to 64 bits.
inline std::uint64_t load_le_narrow(const std::uint8_t* p, std::size_t w) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < w; ++k) v |= std::uint64_t{p[k]} << (8 * k);
  return v;
}

// Calls f(value) for the values [first, first + n) of an integer payload of 1 to 8 bytes, each
// loop typed by its width so that no value goes through the generic decoding.
template <NumericKind K, class F>
void for_each_native(const RleRun& run, std::uint64_t first, std::uint64_t n, F&& f) {
  if constexpr (K == NumericKind::Decimal) {
    return;  // stored decimals have no native form
  } else {
    using T = typename NumericTraits<K>::T;
    constexpr bool kSigned = K == NumericKind::Signed;
    const std::uint8_t* p = run.payload.data() + first * run.width;
    switch (run.width) {
      case 1:
        for (std::uint64_t i = 0; i < n; ++i)
          f(kSigned ? T(static_cast<std::int8_t>(p[i])) : T(p[i]));
        return;
      case 2:
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint16_t v = load_u16_le(p + 2 * i);
          f(kSigned ? T(static_cast<std::int16_t>(v)) : T(v));
        }
        return;
      case 4:
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint32_t v = load_u32_le(p + 4 * i);
          f(kSigned ? T(static_cast<std::int32_t>(v)) : T(v));
        }
        return;
      case 8:
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint64_t v = load_u64_le(p + 8 * i);
          f(kSigned ? T(static_cast<std::int64_t>(v)) : T(v));
        }
        return;
      default: {
        // 3, 5, 6 or 7 bytes: sign-extended from the top bit of the last byte when signed.
        // Widths 3, 5 and 6 are widened in blocks by the stream decoder's byte shuffles.
        const std::size_t w = run.width;
        const unsigned shift = static_cast<unsigned>(64 - 8 * w);
        auto emit = [&](std::uint64_t v) {
          f(kSigned ? T(static_cast<std::int64_t>(v << shift) >> shift) : T(v));
        };
        if (w == 7) {
          for (std::uint64_t i = 0; i < n; ++i) emit(load_le_narrow(p + w * i, w));
          return;
        }
        static const bool avx2 = json::json_avx2_enabled();
        std::uint64_t block[256];
        for (std::uint64_t i = 0; i < n; i += 256) {
          const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(256, n - i));
          detail::widen_values(p + w * i, m, w, block, avx2);
          for (std::size_t j = 0; j < m; ++j) emit(block[j]);
        }
        return;
      }
    }
  }
}

// Stored decimals summed by coefficient: a stretch of values of one scale whose magnitudes add
// up to less than 2^95 is summed exactly in 128 bits and joins the accumulator in one decimal
// addition when that addition and every one of the value-by-value additions it stands for are
// exact (the accumulator and the stretch, aligned to the larger scale, below 2^96); otherwise the
// stretch's values are added one by one. Either way the sum, its scale and its overflow are those
// of the additions value after value.
namespace detail {

inline void add_decimal(SumAccumulator<NumericKind::Decimal>& acc, const value::Decimal& d) {
  const std::optional<value::Decimal> total = acc.value.checked_add(d);
  if (!total) {
    acc.overflow = true;
  } else {
    acc.value = *total;
  }
}

// Whether `acc` plus any part of a stretch of magnitude `magnitude` at `scale` is exact.
inline bool exact_addition(const value::Decimal& acc, u128 magnitude, std::uint32_t scale) {
  u128 a = acc.coefficient();
  u128 b = magnitude;
  const std::uint32_t as = acc.scale();
  u128& raised = as <= scale ? a : b;
  for (std::uint32_t k = as <= scale ? scale - as : as - scale; k > 0; --k) {
    if (raised == 0) break;
    if (__builtin_mul_overflow(raised, u128{10}, &raised)) return false;
  }
  u128 total = 0;
  if (__builtin_add_overflow(a, b, &total)) return false;
  return total < value::Decimal::kCoefficientLimit;
}

inline void sum_decimals(SumAccumulator<NumericKind::Decimal>& acc,
                         std::span<const value::Decimal> values) {
  constexpr u128 kStretchLimit = u128{1} << 95;
  std::size_t i = 0;
  while (i < values.size() && !acc.overflow) {
    const std::uint32_t scale = values[i].scale();
    i128 sum = 0;
    u128 magnitude = 0;
    std::size_t j = i;
    for (; j < values.size() && values[j].scale() == scale; ++j) {
      const u128 c = values[j].coefficient();
      if (c >= kStretchLimit - magnitude) break;
      magnitude += c;
      sum += values[j].negative() ? -static_cast<i128>(c) : static_cast<i128>(c);
    }
    if (j > i + 1 && exact_addition(acc.value, magnitude, scale)) {
      const bool negative = sum < 0;
      add_decimal(acc, *value::Decimal::from_parts(
                           negative ? static_cast<u128>(-sum) : static_cast<u128>(sum), scale,
                           negative));
      i = j;
      continue;
    }
    // A value of 2^95 or more stands alone.
    if (j == i) j = i + 1;
    for (; i < j && !acc.overflow; ++i) add_decimal(acc, values[i]);
    i = j;
  }
}

}  // namespace detail

template <NumericKind K>
Result<void> sum_step(SumAccumulator<K>& acc, const RleRun& run,
                      std::span<const std::uint64_t> positions, std::uint64_t weight) {
  using Tr = NumericTraits<K>;
  if (acc.overflow) return {};
  acc.has_value = true;
  if (run.width == 0) return {};
  if constexpr (K == NumericKind::Decimal) {
    if (weight == 1) {
      // Decoded in blocks, each block summed by stretches.
      constexpr std::size_t kBlock = 256;
      value::Decimal block[kBlock];
      std::size_t n = 0;
      Result<void> decoded =
          for_each_position(run, positions, [&](const std::uint8_t* p) -> Result<void> {
            block[n++] = OSKEL_TRY(Tr::decode(p, run.width));
            if (n == kBlock) {
              detail::sum_decimals(acc, std::span<const value::Decimal>(block, n));
              n = 0;
            }
            return {};
          });
      if (!decoded) return decoded;
      detail::sum_decimals(acc, std::span<const value::Decimal>(block, n));
      return {};
    }
  }
  if constexpr (K != NumericKind::Decimal) {
    // A stretch of at most 2,048 native values cannot overflow a 128-bit partial sum.
    if (weight == 1 && contiguous(positions) && native_width(run.width)) {
      typename Tr::T partial = 0;
      if (run.width <= 6) {
        // 2,048 values of at most 48 bits do not overflow 64 bits either.
        using S = std::conditional_t<K == NumericKind::Signed, std::int64_t, std::uint64_t>;
        S narrow = 0;
        for_each_native<K>(run, positions.front(), positions.size(),
                           [&](typename Tr::T v) { narrow += static_cast<S>(v); });
        partial = narrow;
      } else {
        for_each_native<K>(run, positions.front(), positions.size(),
                           [&](typename Tr::T v) { partial += v; });
      }
      if (__builtin_add_overflow(acc.value, partial, &acc.value)) acc.overflow = true;
      return {};
    }
  }
  return for_each_position(run, positions, [&](const std::uint8_t* p) -> Result<void> {
    if (acc.overflow) return {};
    const auto v = OSKEL_TRY(Tr::decode(p, run.width));
    if constexpr (K == NumericKind::Decimal) {
      auto product = v.checked_mul(value::Decimal::from_u64(weight));
      auto total = product ? acc.value.checked_add(*product) : std::nullopt;
      if (!total) {
        acc.overflow = true;
      } else {
        acc.value = *total;
      }
    } else {
      typename Tr::T product;
      typename Tr::T total;
      if (__builtin_mul_overflow(v, static_cast<typename Tr::T>(weight), &product) ||
          __builtin_add_overflow(acc.value, product, &total)) {
        acc.overflow = true;
      } else {
        acc.value = total;
      }
    }
    return {};
  });
}

template <NumericKind K>
Result<void> min_step(MinAccumulator<K>& acc, const RleRun& run,
                      std::span<const std::uint64_t> positions, std::uint64_t) {
  using Tr = NumericTraits<K>;
  acc.has_value = true;
  if constexpr (K != NumericKind::Decimal) {
    if (contiguous(positions) && native_width(run.width)) {
      for_each_native<K>(run, positions.front(), positions.size(),
                         [&](typename Tr::T v) { acc.value = v < acc.value ? v : acc.value; });
      return {};
    }
  }
  return for_each_position(run, positions, [&](const std::uint8_t* p) -> Result<void> {
    const auto v = OSKEL_TRY(Tr::decode(p, run.width));
    if (Tr::less(v, acc.value)) acc.value = v;  // a tie keeps the accumulator
    return {};
  });
}

template <NumericKind K>
Result<void> max_step(MaxAccumulator<K>& acc, const RleRun& run,
                      std::span<const std::uint64_t> positions, std::uint64_t) {
  using Tr = NumericTraits<K>;
  acc.has_value = true;
  if constexpr (K != NumericKind::Decimal) {
    if (contiguous(positions) && native_width(run.width)) {
      for_each_native<K>(run, positions.front(), positions.size(),
                         [&](typename Tr::T v) { acc.value = acc.value < v ? v : acc.value; });
      return {};
    }
  }
  return for_each_position(run, positions, [&](const std::uint8_t* p) -> Result<void> {
    const auto v = OSKEL_TRY(Tr::decode(p, run.width));
    if constexpr (K == NumericKind::Decimal) {
      if (!Tr::less(v, acc.value)) acc.value = v;  // a decimal maximum takes the later of a tie
    } else {
      if (Tr::less(acc.value, v)) acc.value = v;
    }
    return {};
  });
}

}  // namespace oskel::columns
