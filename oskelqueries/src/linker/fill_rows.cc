#include "oskel/queries/linker/fill_rows.h"

#include <limits>

#include "oskel/value/functions/interval_bucket.h"

namespace oskel::queries {

namespace {

Error fill_error(FillError::Kind kind) { return FillError::of(kind).to_error(); }

constexpr u128 kMaxTimestamp = std::numeric_limits<uint64_t>::max();

u128 power_of_ten(uint32_t n) {
  u128 p = 1;
  for (uint32_t i = 0; i < n; ++i) p *= 10;
  return p;
}

// The whole, non-negative decimal `d` within the u64 range; none otherwise (a negative sign
// fails even with a zero magnitude).
std::optional<uint64_t> whole_u64(const value::Decimal& d) {
  if (d.negative()) return std::nullopt;
  const u128 divisor = power_of_ten(d.scale());  // the scale is at most 28: below 2^94
  const u128 m = d.coefficient();
  if (m % divisor != 0) return std::nullopt;
  const u128 whole = m / divisor;
  if (whole > kMaxTimestamp) return std::nullopt;
  return static_cast<uint64_t>(whole);
}

}  // namespace

Result<uint64_t> fill_timestamp(std::span<const value::Value> row) {
  if (row.empty()) return fail(fill_error(FillError::Kind::NoInputColumn));
  const value::Value& ts = row[0];
  if (ts.is_absent()) return fail(fill_error(FillError::Kind::UndefinedTimestamp));
  if (!ts.is_decimal()) return fail(fill_error(FillError::Kind::NonNumericTimestamp));
  const std::optional<uint64_t> whole = whole_u64(ts.as_decimal());
  if (!whole) return fail(fill_error(FillError::Kind::TimestampOutOfRange));
  return *whole;
}

Result<uint64_t> ivl(uint64_t origin, uint64_t interval, uint64_t x) {
  if (interval == 0) return fail(fill_error(FillError::Kind::ZeroInterval));
  const value::Value step = value::fn_interval(
      fill_timestamp_value(origin), fill_timestamp_value(interval), fill_timestamp_value(x));
  // Every u64 difference and quotient fits the decimal range, so only a step below 0 (or, in
  // principle, above the largest u64) has no u64 value.
  if (!step.is_decimal()) return fail(fill_error(FillError::Kind::IntervalOutOfRange));
  const value::Decimal d = step.as_decimal();
  if (d.is_zero()) return 0;
  const std::optional<uint64_t> whole = whole_u64(d);
  if (!whole) return fail(fill_error(FillError::Kind::IntervalOutOfRange));
  return *whole;
}

Result<FillGrid> fill_grid(const TimestampRange& range, uint64_t origin, uint64_t interval) {
  FillGrid grid;
  if (range.end) {
    const uint64_t e = *range.end;
    const uint64_t s = OSKEL_TRY(ivl(origin, interval, e));
    if (s != e) {
      grid.last = s;
    } else if (e >= interval) {
      grid.last = e - interval;
    }
    // An end on the grid below the interval has no step under it: the range covers none.
  }
  grid.first = OSKEL_TRY(ivl(origin, interval, range.start));
  return grid;
}

}  // namespace oskel::queries
