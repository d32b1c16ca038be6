#pragma once

// The delta numeric encodings: the value stream holds differences, x_i = x_(i-1) + d_i with
// x_(-1) = 0, one per present row when there is a presence stream. The general kinds keep the
// running value as a decimal; the dense monotonic form (unsigned, no presence stream, maximum in
// 64 bits) adds in 64-bit integers. A running value that leaves its range is "delta overflow".
//
// The restriction decoders collect the rows whose running value satisfies a predicate. With the
// monotonic flag (an ordering predicate on a column known to be sorted) the predicate's truth
// changes at most once along the rows, so the decoder stops at the first change and adds one
// range: a sorted timestamp range costs the rows up to its boundary only.

#include <cstdint>
#include <optional>

#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/encodings/plain_numeric.h"
#include "oskel/columns/read/mask/bin_set_builder.h"
#include "oskel/columns/read/rle/bit_stream.h"
#include "oskel/columns/read/rle/rle_data_reader.h"
#include "oskel/columns/read/rle/rle_reductions.h"
#include "oskel/columns/read/rle/rle_run.h"

namespace oskel::columns {

namespace detail {

inline Error delta_overflow() {
  return EncodedDataError::make(EncodedDataError::Kind::DeltaOverflow);
}

// The running value of one delta kind.
template <NumericKind K>
struct DecimalDelta {
  value::Decimal x;
  static Result<value::Decimal> decode(const std::uint8_t* p, std::size_t w) {
    return decode_as_decimal<K>(p, w);
  }
  Result<void> add(const value::Decimal& d) {
    auto sum = x.checked_add(d);
    if (!sum) return fail(delta_overflow());
    x = *sum;
    return {};
  }
  // x + d × n, the product tested as well.
  Result<void> add_times(const value::Decimal& d, std::uint64_t n) {
    if (d.is_zero()) return {};
    auto product = d.checked_mul(value::Decimal::from_u64(n));
    if (!product) return fail(delta_overflow());
    return add(*product);
  }
  static bool is_zero(const value::Decimal& d) { return d.is_zero(); }
  value::Decimal current() const { return x; }
};

struct U64Delta {
  std::uint64_t x = 0;
  static Result<std::uint64_t> decode(const std::uint8_t* p, std::size_t w) {
    return RleDataReader::next_u64(p, w);
  }
  Result<void> add(std::uint64_t d) {
    if (__builtin_add_overflow(x, d, &x)) return fail(delta_overflow());
    return {};
  }
  Result<void> add_times(std::uint64_t d, std::uint64_t n) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(d, n, &product)) return fail(delta_overflow());
    return add(product);
  }
  static bool is_zero(std::uint64_t d) { return d == 0; }
  value::Decimal current() const { return value::Decimal::from_u64(x); }
};

// The shared decoder: Running is DecimalDelta<K> or U64Delta.
template <class Running, class Pred>
Result<void> delta_restrict(StreamCursor values, std::optional<BitIndexReader> presence,
                            const Pred& pred, BinSetBuilder& out, bool monotonic,
                            std::uint64_t rows) {
  Running running;
  std::uint64_t row = 0;  // the value's row without a presence stream
  bool open_prefix = false;
  for (;;) {
    const std::optional<RleRun> run = OSKEL_TRY(read_rle_run(values));
    if (!run) break;
    const std::size_t w = run->width;
    auto d = OSKEL_TRY(Running::decode(run->payload.data(), w));
    for (std::uint32_t j = 0; j < run->count; ++j) {
      if (j != 0 && !run->is_repeat())
        d = OSKEL_TRY(Running::decode(run->payload.data() + j * w, w));
      OSKEL_TRY(running.add(d));
      const bool pass = pred(running.current());
      if (presence) {
        if (pass) {
          const std::uint64_t at = OSKEL_TRY(next_present(*presence));
          if (at >= rows) return fail(row_out_of_range(rows));
          out.push_row_index(at);
        } else {
          OSKEL_TRY(presence->advance(1));
        }
        continue;
      }
      if (row >= rows) return fail(row_out_of_range(rows));
      if (monotonic) {
        if (pass && (row == 0 || open_prefix)) {
          open_prefix = true;
        } else if (pass) {
          out.push_range(row, rows);
          return {};
        } else if (open_prefix) {
          out.push_range(0, row);
          return {};
        }
      } else if (pass) {
        out.push_row_index(row);
      }
      ++row;
    }
  }
  if (open_prefix) out.push_range(0, rows);
  return {};
}

}  // namespace detail

struct DeltaColumn {
  template <NumericKind K, class Pred>
  static Result<void> restrict(StreamCursor values, std::optional<BitIndexReader> presence,
                               const Pred& pred, BinSetBuilder& out, bool monotonic,
                               std::uint64_t rows) {
    return detail::delta_restrict<detail::DecimalDelta<K>>(std::move(values), std::move(presence),
                                                           pred, out, monotonic, rows);
  }
};

struct DenseMonotonicColumn {
  template <class Pred>
  static Result<void> restrict(StreamCursor values, const Pred& pred, BinSetBuilder& out,
                               bool monotonic, std::uint64_t rows) {
    return detail::delta_restrict<detail::U64Delta>(std::move(values), std::nullopt, pred, out,
                                                    monotonic, rows);
  }
};

}  // namespace oskel::columns
