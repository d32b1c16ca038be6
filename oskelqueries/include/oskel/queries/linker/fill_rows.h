#pragma once

// What the two gap-filling operators (Fill, which collects and sorts its input, and WindowedFill,
// which streams input that arrives in time order) share: the timestamp a row carries in its first
// column, the grid step `ivl` of a timestamp, and the bounds of a block's range on the grid.
//
// Timestamps are unsigned 64-bit integers; in rows they are decimal numbers of scale 0. The grid
// is origin + k x interval (k whole) between 0 and 2^64 - 1; the range's end is exclusive.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "oskel/queries/plan/plan_block.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

inline constexpr ErrorDomain kFillDomain{"gap filling", ErrorCategory::kInvalidInput};

class FillError : public TableError<FillError> {
 public:
  enum class Kind : int {
    NoInputColumn,
    UndefinedTimestamp,
    NonNumericTimestamp,
    TimestampOutOfRange,
    IntervalOutOfRange,
    ZeroInterval,
  };
  static constexpr const ErrorDomain& kDomain = kFillDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NoInputColumn", "fill blocks require an input column"},
      {"UndefinedTimestamp", "fill blocks expect a defined timestamp input"},
      {"NonNumericTimestamp", "fill blocks expect a numeric timestamp"},
      {"TimestampOutOfRange", "fill blocks expect a timestamp within the range of u64"},
      {"IntervalOutOfRange", "interval is not in u64 range"},
      {"ZeroInterval", "the interval of a fill block must be at least 1"},
  };
  static FillError of(Kind kind) { return {kind, {}}; }

 private:
  friend TableError;
  using TableError::TableError;
};

// The fill timestamp of a row: its first value, a decimal number that is a whole number within
// the u64 range (20, 20.0 and 20.000 are all 20; -0 and 20.5 are not timestamps).
Result<uint64_t> fill_timestamp(std::span<const value::Value> row);

// The value a fill row carries for timestamp `ts`: a decimal of scale 0.
inline value::Value fill_timestamp_value(uint64_t ts) {
  return value::Value::decimal(value::Decimal::from_u64(ts));
}

// The grid step holding `x`: origin + floor((x - origin) / interval) x interval, computed by the
// `interval` function the grouping itself uses, so the steps are the grouping's bucket starts.
// A step below 0 is IntervalOutOfRange; an interval of 0 is ZeroInterval.
Result<uint64_t> ivl(uint64_t origin, uint64_t interval, uint64_t x);

// The steps a block's range covers: from `first`, the step holding the start, up to `last`, the
// greatest step strictly below the end. `last` is none when the range has no end, or when no
// step of the grid lies below it.
struct FillGrid {
  uint64_t first = 0;
  std::optional<uint64_t> last;
};
Result<FillGrid> fill_grid(const TimestampRange& range, uint64_t origin, uint64_t interval);

}  // namespace oskel::queries
