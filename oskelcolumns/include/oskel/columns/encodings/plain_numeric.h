#pragma once

// The plain numeric encodings: a column's numbers in row order in one run-length value stream,
// and an optional presence stream marking which rows have a value (the k-th value belongs to the
// k-th present row, or to row k without a presence stream). The walks here work on the streams
// without decoding the column into chunks:
//   - `filter_rows` collects the rows whose value satisfies a predicate (exact restrictions);
//   - `scan` hands each run's selected values to a reduction step (sum, min, max);
//   - `count_present` and `any_present` answer Count and AnyDefined from the mask and the
//     presence stream alone, for every encoding with an optional presence stream.
// A repeat costs one decode and one predicate call or reduction step, whatever its length.
//
// Values past the span's row count, and a presence stream with fewer present rows than the value
// stream has values, are corrupt data: "row index is out of range" and "truncated present
// stream".

#include <cstdint>
#include <numeric>
#include <optional>
#include <type_traits>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/columns/encodings/comparison_predicates.h"
#include "oskel/columns/encodings/encoded_column_error.h"
#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/mask/bin_set_builder.h"
#include "oskel/columns/read/rle/bit_stream.h"
#include "oskel/columns/read/rle/rle_error.h"
#include "oskel/columns/read/rle/rle_reductions.h"
#include "oskel/columns/read/rle/rle_run.h"
#include "oskel/std/error.h"

namespace oskel::columns {

namespace detail {

inline Result<std::uint64_t> next_present(BitIndexReader& presence) {
  const std::optional<std::uint64_t> row = OSKEL_TRY(presence.next());
  if (!row) return fail(EncodedDataError::make(EncodedDataError::Kind::TruncatedPresentStream));
  return *row;
}

inline Error row_out_of_range(std::uint64_t rows) {
  return ColumnReadError::out_of_range_of(rows).to_error();
}

// row OP constant for whole-number rows, decided on integers: by the constant's floor and whether
// the constant is whole (2 < 2.5 as 2 <= 2; 3 > 2.5 as 3 > 2).
class IntegerComparison {
 public:
  static std::optional<IntegerComparison> of(expr::Operator op, const value::Decimal& c) {
    const value::Decimal whole = c.trunc();
    auto lo = whole.to_i128();
    if (!lo) return std::nullopt;
    IntegerComparison out;
    out.op_ = op;
    out.exact_ = whole.compare(c) == 0;
    out.lo_ = *lo - (c.negative() && !out.exact_ ? 1 : 0);
    return out;
  }
  bool operator()(i128 v) const {
    switch (op_) {
      case expr::Operator::Equal: return exact_ && v == lo_;
      case expr::Operator::NotEqual: return !(exact_ && v == lo_);
      case expr::Operator::LessThan: return exact_ ? v < lo_ : v <= lo_;
      case expr::Operator::LessOrEqual: return v <= lo_;
      case expr::Operator::GreaterThan: return v > lo_;
      default: return exact_ ? v >= lo_ : v > lo_;
    }
  }

 private:
  expr::Operator op_ = expr::Operator::Equal;
  i128 lo_ = 0;
  bool exact_ = true;
};

}  // namespace detail

struct PlainNumericColumn {
  // Adds to `out` every row below `rows` whose value satisfies `pred`, in ascending order.
  template <NumericKind K, class Pred>
  static Result<void> filter_rows(StreamCursor values, std::optional<BitIndexReader> presence,
                                  const Pred& pred, BinSetBuilder& out, std::uint64_t rows) {
    // Whole-number kinds test native values against the constant's integer form.
    std::optional<detail::IntegerComparison> integers;
    if constexpr (K != NumericKind::Decimal && std::is_same_v<Pred, NumericComparisonPredicate>)
      integers = detail::IntegerComparison::of(pred.op(), pred.constant());
    std::uint64_t base = 0;
    for (;;) {
      const std::optional<RleRun> run = OSKEL_TRY(read_rle_run(values));
      if (!run) return {};
      const std::size_t w = run->width;
      if (!presence) {
        if (rows < run->count || base > rows - run->count)
          return fail(detail::row_out_of_range(rows));
        if (run->is_repeat()) {
          const value::Decimal v = OSKEL_TRY(decode_as_decimal<K>(run->payload.data(), w));
          if (pred(v)) out.push_range(base, base + run->count);
        } else if (integers && native_width(w)) {
          std::uint64_t row = base;
          for_each_native<K>(*run, 0, run->count, [&](auto v) {
            if ((*integers)(static_cast<i128>(v))) out.push_row_index(row);
            ++row;
          });
        } else {
          for (std::uint32_t j = 0; j < run->count; ++j) {
            const value::Decimal v =
                OSKEL_TRY(decode_as_decimal<K>(run->payload.data() + j * w, w));
            if (pred(v)) out.push_row_index(base + j);
          }
        }
        base += run->count;
        continue;
      }
      if (run->is_repeat()) {
        const value::Decimal v = OSKEL_TRY(decode_as_decimal<K>(run->payload.data(), w));
        if (pred(v)) {
          for (std::uint32_t j = 0; j < run->count; ++j) {
            const std::uint64_t row = OSKEL_TRY(detail::next_present(*presence));
            if (row >= rows) return fail(detail::row_out_of_range(rows));
            out.push_row_index(row);
          }
        } else {
          OSKEL_TRY(presence->advance(run->count));
        }
        continue;
      }
      std::uint64_t failed = 0;
      for (std::uint32_t j = 0; j < run->count; ++j) {
        const value::Decimal v = OSKEL_TRY(decode_as_decimal<K>(run->payload.data() + j * w, w));
        if (!pred(v)) {
          ++failed;
          continue;
        }
        OSKEL_TRY(presence->advance(failed));
        failed = 0;
        const std::uint64_t row = OSKEL_TRY(detail::next_present(*presence));
        if (row >= rows) return fail(detail::row_out_of_range(rows));
        out.push_row_index(row);
      }
      OSKEL_TRY(presence->advance(failed));
    }
  }

  // Calls step(acc, run, positions, weight) for every run holding a selected value.
  template <class Acc, class Step>
  static Result<void> scan(StreamCursor values, std::optional<BitIndexReader> presence,
                           const RowMask& mask, Acc& acc, Step step) {
    if (mask.selects_none()) return {};
    const std::uint64_t rows = mask.row_count();
    const bool all = mask.selects_all();
    MaskTraversal t = mask.traversal();
    std::vector<std::uint64_t> positions;
    positions.reserve(kMaxSingles);
    std::vector<std::uint64_t> every(kMaxSingles);
    std::iota(every.begin(), every.end(), std::uint64_t{0});
    std::uint64_t index = 0;
    for (;;) {
      const std::optional<RleRun> run = OSKEL_TRY(read_rle_run(values));
      if (!run) return {};
      const std::uint64_t n = run->count;
      if (!presence) {
        if (rows < n || index > rows - n) return fail(detail::row_out_of_range(rows));
        if (all) {
          if (run->is_repeat()) {
            OSKEL_TRY(step(acc, *run, std::span<const std::uint64_t>(), n));
          } else {
            OSKEL_TRY(step(acc, *run, std::span<const std::uint64_t>(every.data(), n), 1));
          }
          index += n;
          continue;
        }
        positions.clear();
        std::uint64_t selected = 0;
        for (std::uint64_t at = index;;) {
          const auto r = mask.traverse_checked(t, at, index + n);
          if (!r) break;
          at = r->end;
          selected += r->end - r->start;
          if (run->is_repeat()) continue;
          if (r->start == index && r->end == index + n) break;  // the whole run: `every`
          for (std::uint64_t row = r->start; row < r->end; ++row) positions.push_back(row - index);
        }
        if (!run->is_repeat() && selected == n) {
          index += n;
          OSKEL_TRY(step(acc, *run, std::span<const std::uint64_t>(every.data(), n), 1));
          continue;
        }
        index += n;
        if (selected == 0) continue;
        if (run->is_repeat()) {
          OSKEL_TRY(step(acc, *run, std::span<const std::uint64_t>(), selected));
        } else {
          OSKEL_TRY(step(acc, *run, std::span<const std::uint64_t>(positions), 1));
        }
        continue;
      }
      positions.clear();
      std::uint64_t selected = 0;
      for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t row = OSKEL_TRY(detail::next_present(*presence));
        if (row >= rows) return fail(detail::row_out_of_range(rows));
        if (mask.contains_in_order(t, row)) {
          ++selected;
          if (!run->is_repeat()) positions.push_back(j);
        }
      }
      if (selected == 0) continue;
      if (run->is_repeat()) {
        OSKEL_TRY(step(acc, *run, std::span<const std::uint64_t>(), selected));
      } else {
        OSKEL_TRY(step(acc, *run, std::span<const std::uint64_t>(positions), 1));
      }
    }
  }
};

// The number of selected rows that have a value: the value count when every row is selected, the
// selected rows without a presence stream, else the selected rows inside present runs.
Result<std::uint64_t> count_present(const RowMask& mask, std::uint64_t value_count,
                                    std::optional<bytes::DataStreamId> presence,
                                    const bytes::ColumnSpanHandle& span);
// Whether some selected row has a value.
Result<bool> any_present(const RowMask& mask, std::optional<bytes::DataStreamId> presence,
                         const bytes::ColumnSpanHandle& span);

}  // namespace oskel::columns
