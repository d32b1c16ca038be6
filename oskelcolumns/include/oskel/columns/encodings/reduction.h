#pragma once

// The reductions the columnar layer asks of encoded columns, and their results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oskel/value/value/decimal.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

// The column store's own numbering.
enum class ReductionOperation : std::uint8_t {
  First = 0,
  All = 1,
  Any = 2,
  AnyDefined = 3,
  Count = 4,
  CountDistinct = 5,
  KivCountDistinct = 6,
  Sum = 7,
  Min = 8,
  Max = 9,
  Mean = 10,
  Percentile = 11,
  Last = 12,
};

// "first", "all", "any", "any(true)", "count", "count_distinct", ..., "last".
std::string_view reduction_display_text(ReductionOperation op);
// `ShortCircuiting(First)` .. `ShortCircuiting(AnyDefined)`, `Count`, `Sum`, `Mean`, ...
std::string reduction_debug_text(ReductionOperation op);

// No value, or the value a reduction gives: the boolean true, a decimal number, or (for split
// columns' min, max, first and last) a copy of a stored value.
struct ReductionValue {
  std::optional<value::Value> value;

  static ReductionValue none() { return {}; }
  static ReductionValue truth() { return {value::Value::boolean(true)}; }
  static ReductionValue number(const value::Decimal& d) { return {value::Value::decimal(d)}; }
  static ReductionValue of(value::Value v) { return {std::move(v)}; }
  bool has_value() const { return value.has_value(); }
};

}  // namespace oskel::columns
