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

#include <array>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>
#include <span>
#include <utility>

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

// A stored decimal read straight from its bytes, without a `Decimal`: the value is
// (-1)^negative * coefficient / 10^scale. `valid` is false where `decode_stored_decimal` fails.
struct StoredForm {
  u128 coefficient = 0;
  std::uint32_t scale = 0;
  bool negative = false;
  bool valid = true;
};

namespace detail {

// The N (0 .. 8) little-endian bytes at p zero-extended to 64 bits, in at most three loads.
template <std::size_t N>
inline std::uint64_t load_le_bytes(const std::uint8_t* p) {
  static_assert(N <= 8);
  if constexpr (N == 0) {
    return 0;
  } else if constexpr (N == 1) {
    return p[0];
  } else if constexpr (N == 8) {
    return load_u64_le(p);
  } else if constexpr (N >= 4) {
    return load_u32_le(p) | (load_le_bytes<N - 4>(p + 4) << 32);
  } else {
    return load_u16_le(p) | (load_le_bytes<N - 2>(p + 2) << 16);
  }
}

// The form of a stored decimal of W (1 .. 16) bytes, read as `decode_stored_decimal` reads the
// bytes zero-extended to 16: a value whose bytes after the first are all zero is a signed byte.
template <std::size_t W>
inline StoredForm read_stored_form(const std::uint8_t* p) {
  static_assert(W >= 1 && W <= 16);
  const std::uint64_t lo = load_le_bytes<(W < 8 ? W : 8)>(p);
  const std::uint64_t hi = load_le_bytes<(W > 8 ? W - 8 : 0)>(p + (W > 8 ? 8 : 0));
  StoredForm f;
  if ((lo >> 8) == 0 && hi == 0) {
    const auto v = static_cast<std::int8_t>(lo);
    f.coefficient = static_cast<std::uint64_t>(v < 0 ? -std::int64_t{v} : std::int64_t{v});
    f.negative = v < 0;
    return f;
  }
  const auto head = static_cast<std::uint8_t>(lo);
  f.scale = head & 0x3Fu;
  f.negative = (head & 0x80u) != 0;
  // Bytes 13 .. 15 (hi's top three bytes) must be zero.
  f.valid = (hi >> 40) == 0 && f.scale <= value::Decimal::kMaxScale;
  f.coefficient = (lo >> 8) | (u128{hi & 0xFF'FFFF'FFFFu} << 56);
  return f;
}

}  // namespace detail

// The form of a stored decimal of w bytes (0 is the value 0, 1 a signed byte, only the first 16
// bytes of a wider one count).
inline StoredForm read_stored_form(const std::uint8_t* p, std::size_t w) {
  switch (w) {
    case 0: return StoredForm{};
    case 1: {
      const auto v = static_cast<std::int8_t>(p[0]);
      return StoredForm{static_cast<std::uint64_t>(v < 0 ? -std::int64_t{v} : std::int64_t{v}), 0,
                        v < 0, true};
    }
    case 2: return detail::read_stored_form<2>(p);
    case 3: return detail::read_stored_form<3>(p);
    case 4: return detail::read_stored_form<4>(p);
    case 5: return detail::read_stored_form<5>(p);
    case 6: return detail::read_stored_form<6>(p);
    case 7: return detail::read_stored_form<7>(p);
    case 8: return detail::read_stored_form<8>(p);
    case 9: return detail::read_stored_form<9>(p);
    case 10: return detail::read_stored_form<10>(p);
    case 11: return detail::read_stored_form<11>(p);
    case 12: return detail::read_stored_form<12>(p);
    case 13: return detail::read_stored_form<13>(p);
    case 14: return detail::read_stored_form<14>(p);
    case 15: return detail::read_stored_form<15>(p);
    default: return detail::read_stored_form<16>(p);
  }
}

// The decimal of a valid form (the same value, scale and sign as `decode_stored_decimal`: a form
// never holds a negative zero).
inline value::Decimal decimal_of(const StoredForm& f) {
  if (f.coefficient >> 64 == 0)
    return value::Decimal::from_u64_parts(static_cast<std::uint64_t>(f.coefficient), f.scale,
                                          f.negative);
  return *value::Decimal::from_parts(f.coefficient, f.scale, f.negative);
}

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
    const StoredForm f = read_stored_form(p, w);
    if (!f.valid) return fail(RleError::unsupported_value_range().to_error());
    return decimal_of(f);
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

// Stored decimals summed by coefficient: a stretch of values whose magnitudes, aligned to its
// largest scale, add up to less than 2^95 is summed exactly in 128 bits and joins the accumulator
// in one decimal addition when that addition and every one of the value-by-value additions it
// stands for are exact (the accumulator and the stretch, aligned to the larger scale, below
// 2^96: every partial sum is then below 2^96 at its own scale); otherwise the stretch's values are
// added one by one. Either way the sum, its scale and its overflow are those of the additions
// value after value.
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

// x * 10^k in place; false past 128 bits.
inline bool raise_by_pow10(u128& x, std::uint32_t k) {
  for (; k > 0 && x != 0; --k) {
    if (__builtin_mul_overflow(x, u128{10}, &x)) return false;
  }
  return true;
}

// The n stored decimals read(0) .. read(n - 1) added to `acc` by stretches, read straight from
// their forms. Every value is checked, also after an overflow, so a bad one fails the run as
// decoding it would.
template <class Read>
Result<void> sum_stored_forms(SumAccumulator<NumericKind::Decimal>& acc, std::size_t n, Read read) {
  constexpr u128 kStretchLimit = u128{1} << 95;
  i128 sum = 0;
  u128 magnitude = 0;
  std::uint32_t scale = 0;
  std::size_t first = 0;  // the stretch is [first, k)
  auto flush = [&](std::size_t end) {
    if (end == first || acc.overflow) return;
    if (end > first + 1 && exact_addition(acc.value, magnitude, scale)) {
      const bool negative = sum < 0;
      add_decimal(acc, *value::Decimal::from_parts(
                           negative ? static_cast<u128>(-sum) : static_cast<u128>(sum), scale,
                           negative));
      return;
    }
    for (std::size_t k = first; k < end && !acc.overflow; ++k)
      add_decimal(acc, decimal_of(read(k)));
  };
  for (std::size_t k = 0; k < n; ++k) {
    const StoredForm f = read(k);
    if (!f.valid) return fail(RleError::unsupported_value_range().to_error());
    if (acc.overflow) continue;
    const u128 c = f.coefficient;
    if (f.scale == scale && c < kStretchLimit - magnitude) [[likely]] {
      magnitude += c;
      sum += f.negative ? -static_cast<i128>(c) : static_cast<i128>(c);
      continue;
    }
    if (k > first && f.scale != scale) {
      // Another scale joins the stretch at the larger of the two when the bound still holds.
      if (f.scale < scale) {
        u128 raised = c;
        if (raise_by_pow10(raised, scale - f.scale) && raised < kStretchLimit - magnitude) {
          magnitude += raised;
          sum += f.negative ? -static_cast<i128>(raised) : static_cast<i128>(raised);
          continue;
        }
      } else {
        u128 raised = magnitude;
        if (raise_by_pow10(raised, f.scale - scale) && raised < kStretchLimit &&
            c < kStretchLimit - raised) {
          u128 factor = 1;
          raise_by_pow10(factor, f.scale - scale);
          sum *= static_cast<i128>(factor);
          magnitude = raised + c;
          sum += f.negative ? -static_cast<i128>(c) : static_cast<i128>(c);
          scale = f.scale;
          continue;
        }
      }
    }
    flush(k);
    first = k;
    scale = f.scale;
    magnitude = 0;
    sum = 0;
    if (c >= kStretchLimit) {
      // A value of 2^95 or more stands alone.
      if (!acc.overflow) add_decimal(acc, decimal_of(f));
      first = k + 1;
      continue;
    }
    magnitude = c;
    sum = f.negative ? -static_cast<i128>(c) : static_cast<i128>(c);
  }
  flush(n);
  return {};
}

// The n stored decimals of W (2 .. 8) bytes at p summed without branches, each aligned to the
// largest of their scales: their signed sum and the sum of their magnitudes at that scale. Each
// value is below 2^56 x 10^18, so n of at most 2^11 cannot overflow 128 bits. False, and nothing
// summed, when a scale is above 28 or the scales lie more than 18 apart.
template <std::size_t W>
bool sum_aligned_forms(const std::uint8_t* p, std::size_t n, std::uint32_t& scale, i128& sum,
                       u128& magnitude) {
  static_assert(W >= 2 && W <= 8);
  static constexpr std::array<std::uint64_t, 19> kPow10 = [] {
    std::array<std::uint64_t, 19> t{};
    std::uint64_t v = 1;
    for (std::uint64_t& x : t) x = std::exchange(v, v * 10);
    return t;
  }();
  auto scale_of = [](std::uint64_t lo) {
    return (lo >> 8) == 0 ? 0u : static_cast<std::uint32_t>(lo & 0x3Fu);
  };
  if (n > 2048) return false;
  std::uint32_t most = 0;
  std::uint32_t least = 63;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t s = scale_of(load_le_bytes<W>(p + k * W));
    most = s > most ? s : most;
    least = s < least ? s : least;
  }
  if (most > value::Decimal::kMaxScale || most - least > 18) return false;
  i128 total = 0;
  u128 size = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t lo = load_le_bytes<W>(p + k * W);
    const bool small = (lo >> 8) == 0;
    const auto byte = static_cast<std::int64_t>(static_cast<std::int8_t>(lo));
    const std::uint64_t c = small ? static_cast<std::uint64_t>(byte < 0 ? -byte : byte) : lo >> 8;
    const bool negative = small ? byte < 0 : (lo & 0x80u) != 0;
    const u128 v = u128{c} * kPow10[most - scale_of(lo)];
    size += v;
    total += negative ? -static_cast<i128>(v) : static_cast<i128>(v);
  }
  scale = most;
  sum = total;
  magnitude = size;
  return true;
}

// Calls body(read) with read(k) the form of the k-th value at `positions` (the one value for an
// empty list), each width's read typed by the width.
template <class Body>
auto with_stored_forms(const RleRun& run, std::span<const std::uint64_t> positions, Body&& body) {
  auto typed = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
    const std::uint8_t* p = run.payload.data();
    if (positions.empty())
      return body(std::size_t{1}, [p](std::size_t) { return read_stored_form<W>(p); });
    if (contiguous(positions)) {
      const std::uint8_t* q = p + positions.front() * W;
      return body(positions.size(), [q](std::size_t k) { return read_stored_form<W>(q + k * W); });
    }
    const std::uint64_t* at = positions.data();
    return body(positions.size(),
                [p, at](std::size_t k) { return read_stored_form<W>(p + at[k] * W); });
  };
  using C = std::size_t;
  switch (run.width) {
    case 1: return typed(std::integral_constant<C, 1>{});
    case 2: return typed(std::integral_constant<C, 2>{});
    case 3: return typed(std::integral_constant<C, 3>{});
    case 4: return typed(std::integral_constant<C, 4>{});
    case 5: return typed(std::integral_constant<C, 5>{});
    case 6: return typed(std::integral_constant<C, 6>{});
    case 8: return typed(std::integral_constant<C, 8>{});
    case 16: return typed(std::integral_constant<C, 16>{});
    default: break;
  }
  // Widths no run table holds.
  const std::uint8_t* p = run.payload.data();
  const std::size_t w = run.width;
  if (positions.empty())
    return body(std::size_t{1}, [p, w](std::size_t) { return columns::read_stored_form(p, w); });
  const std::uint64_t* at = positions.data();
  return body(positions.size(),
              [p, w, at](std::size_t k) { return columns::read_stored_form(p + at[k] * w, w); });
}

// The least (kMax false) or greatest of the n stored decimals read(0) .. read(n - 1) folded into
// `acc` as the comparisons value after value would: a minimum keeps the earlier of a tie, a
// maximum takes the later. Values of one scale compare as signed coefficients (equal ones are the
// same decimal); from a second scale on they compare as decimals.
template <bool kMax, class Read>
Result<void> extreme_of_stored_forms(value::Decimal& acc, std::size_t n, Read read) {
  if (n == 0) return {};
  auto key = [](const StoredForm& f) {
    return f.negative ? -static_cast<i128>(f.coefficient) : static_cast<i128>(f.coefficient);
  };
  const StoredForm head = read(0);
  if (!head.valid) return fail(RleError::unsupported_value_range().to_error());
  const std::uint32_t scale = head.scale;
  i128 best = key(head);
  std::size_t k = 1;
  for (; k < n; ++k) {
    const StoredForm f = read(k);
    if (!f.valid) return fail(RleError::unsupported_value_range().to_error());
    if (f.scale != scale) [[unlikely]]
      break;
    const i128 v = key(f);
    best = (kMax ? v > best : v < best) ? v : best;
  }
  value::Decimal extreme = decimal_of(StoredForm{
      best < 0 ? static_cast<u128>(-best) : static_cast<u128>(best), scale, best < 0, true});
  for (; k < n; ++k) {
    const StoredForm f = read(k);
    if (!f.valid) return fail(RleError::unsupported_value_range().to_error());
    const value::Decimal v = decimal_of(f);
    if (kMax ? v.compare(extreme) >= 0 : v.compare(extreme) < 0) extreme = v;
  }
  if (kMax ? extreme.compare(acc) >= 0 : extreme.compare(acc) < 0) acc = extreme;
  return {};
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
      // The run as one stretch at its largest scale, when it joins the accumulator exactly.
      if (contiguous(positions) && positions.size() > 1 && run.width >= 2 && run.width <= 8 &&
          run.width != 7) {
        const std::uint8_t* p = run.payload.data() + positions.front() * run.width;
        const std::size_t n = positions.size();
        std::uint32_t scale = 0;
        i128 sum = 0;
        u128 magnitude = 0;
        bool aligned = false;
        switch (run.width) {
          case 2: aligned = detail::sum_aligned_forms<2>(p, n, scale, sum, magnitude); break;
          case 3: aligned = detail::sum_aligned_forms<3>(p, n, scale, sum, magnitude); break;
          case 4: aligned = detail::sum_aligned_forms<4>(p, n, scale, sum, magnitude); break;
          case 5: aligned = detail::sum_aligned_forms<5>(p, n, scale, sum, magnitude); break;
          case 6: aligned = detail::sum_aligned_forms<6>(p, n, scale, sum, magnitude); break;
          default: aligned = detail::sum_aligned_forms<8>(p, n, scale, sum, magnitude); break;
        }
        if (aligned && magnitude < (u128{1} << 95) &&
            detail::exact_addition(acc.value, magnitude, scale)) {
          const bool negative = sum < 0;
          detail::add_decimal(acc, *value::Decimal::from_parts(
                                       negative ? static_cast<u128>(-sum) : static_cast<u128>(sum),
                                       scale, negative));
          return {};
        }
      }
      return detail::with_stored_forms(run, positions, [&](std::size_t n, auto read) {
        return detail::sum_stored_forms(acc, n, read);
      });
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
  if constexpr (K == NumericKind::Decimal) {
    if (run.width != 0) {
      return detail::with_stored_forms(run, positions, [&](std::size_t n, auto read) {
        return detail::extreme_of_stored_forms<false>(acc.value, n, read);
      });
    }
  } else {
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
  if constexpr (K == NumericKind::Decimal) {
    if (run.width != 0) {
      return detail::with_stored_forms(run, positions, [&](std::size_t n, auto read) {
        return detail::extreme_of_stored_forms<true>(acc.value, n, read);
      });
    }
  } else {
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
