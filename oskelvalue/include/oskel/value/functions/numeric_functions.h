#pragma once

// Bodies of the numeric and utility built-ins. Each takes its arguments by value, never sees an
// absent argument (the call step stops before) and yields a value or the absent value for
// undefined; a wrong kind, a fraction where an integer is needed, a negative number or an
// out-of-range count gives undefined. A number argument must be a decimal unless stated.

#include "oskel/value/value/value.h"

namespace oskel::value {

// x when it is a decimal number; undefined for every other kind (128-bit integers and number
// texts included).
Value fn_as_number(Value x);
// x rounded half away from zero to `digits` decimal places (digits integral, 0 <= digits < 2^32).
// No trailing zeros are added when digits is at least x's scale: round(1.5, 3) is 1.5; a dropped
// digit gives the result scale digits: round(1.999, 2) is 2.00.
Value fn_round(Value x, Value digits);
// The low 64 bits of a 128-bit identifier, or of an integral non-negative decimal, as a decimal.
Value fn_sequence(Value x);
// "0x" and the value (as for fn_sequence) in lower-case hexadecimal, at least 8 digits, never
// truncated; needs_escape set.
Value fn_kiv_tohexstring(Value x);
// Sleeps ticks × 100 ns when ticks is an integral non-negative decimal that fits 64 bits, in
// slices that watch the calling thread's current cancellation token (runtime::
// current_cancellation): a cancelled evaluation returns early. Undefined in every case.
Value fn_delay(Value ticks);
// Undefined.
Value fn_undefined();

// (high, low), both integral decimals that fit 64 bits: high × 2^64 + low, a decimal when high is
// below 2^32, else a 128-bit integer.
Value fn_make_id(Value high, Value low);
// The 32-bit MurmurHash3 (x86, seed 0) of a string's bytes, as a decimal.
Value fn_kiv_toeventtype(Value text);
// Numbers of every kind unchanged; a string spelling one JSON number gives that number.
Value fn_kiv_tonumber(Value x);
// "null", "boolean", "number", "string", "array" or "object".
Value fn_typeof(Value x);

}  // namespace oskel::value
