#pragma once

// Small conversions between values and text shared by several layers: the bodies of the tojson
// and fromjson built-ins, string-list arguments of stored procedures, and the classification of
// a number token as an unsigned integer or text.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

// An argument of the wrong shape: the caller's mistake.
inline constexpr ErrorDomain kValueArgumentDomain{"value argument", ErrorCategory::kInvalidInput};

class ValueArgumentError : public TableError<ValueArgumentError> {
 public:
  enum class Kind : int { Required, NotAllStrings, NotAnArray };
  static constexpr const ErrorDomain& kDomain = kValueArgumentDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Required", "`{name}` is required", {"name"}},
      {"NotAllStrings", "`{name}` must contain only strings", {"name"}},
      {"NotAnArray", "`{name}` must be an array", {"name"}},
  };
  static Error of(Kind kind, std::string_view name) {
    return ValueArgumentError(kind, {std::string(name)}).to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// A string value holding the value's JSON text (inline up to 15 bytes, else owned), with
// needs_escape set.
Value tojson_value(const Value& value);

// The value the JSON text of a string-kind argument denotes, as an independent tree; absent when
// the argument is not a string, not UTF-8, not exactly one JSON value, or malformed. Never fails.
Value fromjson_value(Value argument);

// The texts of an array of strings. Errors (kValueArgumentDomain): "`{name}` is required" for an
// absent value, "`{name}` must contain only strings" when an element is not a string,
// "`{name}` must be an array" for any other kind.
Result<std::vector<std::string>> value_to_string_list(const Value& maybe_absent,
                                                      std::string_view name);

// Either an unsigned 128-bit integer or an owned copy of the text.
using UnsignedOrText = std::variant<u128, std::string>;

// Digits after one optional leading "+" that fit 128 bits give the integer; anything else (a lone
// sign, a leading "-", another byte, an overflow, an empty text) gives the whole text.
UnsignedOrText parse_unsigned_integer_text(std::string_view text);

}  // namespace oskel::value
