#include "oskel/value/json/u128_text.h"

#include <string_view>

namespace oskel::value {

Value u128_to_json_text(u128 v) {
  char digits[40];
  const size_t n = write_u128_digits(v, digits);
  return Value::string(std::string_view(digits, n), false);
}

}  // namespace oskel::value
