#pragma once

// 128-bit identifiers in JSON output that is read by tools whose numbers are doubles: written as
// strings of their decimal digits so that no digit is lost.

#include "oskel/std/u128.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

// A string value holding the decimal digits of `v`: no sign, no leading zeros, "0" for zero, at
// most 39 digits. needs_escape clear (digits only).
Value u128_to_json_text(u128 v);

}  // namespace oskel::value
