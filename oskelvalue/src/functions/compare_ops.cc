/*
 * Wraps Value::eq for equality and inequality, and the sign of Value::compare for the four
 * orderings, as boolean Values; no operand, absent ones included, is tested here first.
 */
#include "oskel/value/functions/compare_ops.h"

namespace oskel::value {

Value op_eq_body(Value a, Value b) { return Value::boolean(Value::eq(a, b)); }
Value op_ne_body(Value a, Value b) { return Value::boolean(!Value::eq(a, b)); }
Value op_lt_body(Value a, Value b) { return Value::boolean(Value::compare(a, b) < 0); }
Value op_le_body(Value a, Value b) { return Value::boolean(Value::compare(a, b) <= 0); }
Value op_gt_body(Value a, Value b) { return Value::boolean(Value::compare(a, b) > 0); }
Value op_ge_body(Value a, Value b) { return Value::boolean(Value::compare(a, b) >= 0); }

}  // namespace oskel::value
