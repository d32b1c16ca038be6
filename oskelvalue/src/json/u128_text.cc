/*
 * Formats a u128 in a stack buffer and copies the digits into a string Value.
 */
#include "oskel/value/json/u128_text.h"

#include <string_view>

namespace oskel::value {

Value u128_to_json_text(u128 v) {
  char digits[kU128MaxDigits];
  const char* end = format_u128(v, digits);
  return Value::string(std::string_view(digits, static_cast<size_t>(end - digits)), false);
}

}  // namespace oskel::value
