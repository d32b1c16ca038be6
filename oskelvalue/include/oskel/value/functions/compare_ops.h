#pragma once

// Bodies of the six comparison operators. Each takes two present values (the linker has already
// handled undefined operands), releases both and answers a boolean. `=` and `<>` are structural
// equality (Value::eq: equal class, then equal content, decimals by numeric value, strings by
// bytes); the four ordering operators rest on the total value order (Value::compare: class
// first, then content, strings by collation with a byte-order tie-break).

#include "oskel/value/value/value.h"

namespace oskel::value {

Value op_eq_body(Value a, Value b);
Value op_ne_body(Value a, Value b);
Value op_lt_body(Value a, Value b);
Value op_le_body(Value a, Value b);
Value op_gt_body(Value a, Value b);
Value op_ge_body(Value a, Value b);

}  // namespace oskel::value
