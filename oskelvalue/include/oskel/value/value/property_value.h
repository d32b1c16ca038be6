#pragma once

// Captured diagnostic property values as document values: when a query runs with its diagnostics
// captured locally, each property of each event becomes a Value that the event writer writes as
// JSON.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/value/value.h"

namespace oskel::value {

inline constexpr ErrorDomain kPropertyValueDomain{"property value", ErrorCategory::kInternal};

class PropertyValueError : public TableError<PropertyValueError> {
 public:
  enum class Kind : int { InvalidState, Failed, NoResult };
  static constexpr const ErrorDomain& kDomain = kPropertyValueDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidState", "the serializer is in an invalid state"},
      // The serializer's own failure is the cause.
      {"Failed", "serialization failed", {}, ErrorDebugForm::kCause},
      {"NoResult", "the serialization produced no result"},
  };
  static Error of(Kind kind) { return PropertyValueError(kind).to_error(); }
  static Error failed(Error cause) {
    return PropertyValueError(Kind::Failed, {}, std::move(cause)).to_error();
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// A value that can only be formatted: its display (or debug) text, or a formatter failure.
struct FormattedProperty {
  std::function<std::optional<std::string>()> format;  // nullopt = the formatter failed
};
// A structured value streamed through the serialisation bridge: produces the value, nothing, or
// the underlying error.
struct StructuredProperty {
  std::function<Result<std::optional<Value>>()> serialize;
};

struct PropertyNothing {};

// The diagnostics framework's captured value.
using PropertyValue = std::variant<PropertyNothing, int64_t, uint64_t, i128, u128, double, bool,
                                   char32_t, std::string, FormattedProperty, StructuredProperty>;

// One conversion slot: accepts exactly one value.
class PropertyValueSlot {
 public:
  // Converts `value` into the slot. A second use fails with the invalid-state error; a
  // formatter failure stops the program ("a Display implementation returned an error
  // unexpectedly").
  Result<void> convert(const PropertyValue& value);
  // The converted value (absent until a conversion succeeded).
  Value take() { return std::exchange(value_, Value::absent()); }

 private:
  bool fresh_ = true;
  Value value_ = Value::absent();
};

// Converts one captured property value with a fresh slot.
Result<Value> property_value_to_value(const PropertyValue& value);

}  // namespace oskel::value
