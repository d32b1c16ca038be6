/*
 * Turns a loosely typed property into a Value, choosing the conversion by the alternative the
 * variant holds. Numbers become decimals where they fit and fall back to wider forms where they
 * don't. PropertyValueSlot wraps this as a single-use step that keeps the result until it is
 * taken, and property_value_to_value runs one slot from start to finish.
 */
#include "oskel/value/value/property_value.h"

#include "oskel/std/panic.h"
#include "oskel/value/value/decimal.h"
#include "oskel/value/json/read.h"
#include "oskel/value/value/utf8.h"

namespace oskel::value {

namespace {

Result<Value> convert_scalar(const PropertyValue& pv) {
  struct Visitor {
    Result<Value> operator()(const PropertyNothing&) const { return Value::null(); }
    Result<Value> operator()(int64_t v) const { return Value::decimal(Decimal::from_i64(v)); }
    Result<Value> operator()(uint64_t v) const { return Value::decimal(Decimal::from_u64(v)); }
    Result<Value> operator()(u128 v) const {
      if (auto d = Decimal::from_u128(v)) return Value::decimal(*d);
      return Value::uint128(v);
    }
    Result<Value> operator()(i128 v) const {
      if (auto d = Decimal::from_i128(v)) return Value::decimal(*d);
      if (v > 0) return Value::uint128(static_cast<u128>(v));
      // A large negative number: its digits read back as a JSON number and made independent.
      u128 mag = u128(0) - static_cast<u128>(v);
      std::string text = "-" + format_u128(mag);
      // The local text dies on return, so the result must not refer to it.
      return number_text_to_value(text).into_owned_tree();
    }
    Result<Value> operator()(double v) const {
      if (auto d = Decimal::from_double(v)) return Value::decimal(*d);
      // A double that gives no decimal becomes null; it is not reported as an error.
      return Value::null();
    }
    Result<Value> operator()(bool v) const { return Value::boolean(v); }
    Result<Value> operator()(char32_t c) const {
      char buf[4];
      size_t n = encode_utf8(c, buf);
      // Four bytes hold the longest UTF-8 sequence, and Value::str copies them before buf goes
      // away.
      return Value::str(std::string_view(buf, n), true);
    }
    Result<Value> operator()(const std::string& s) const { return Value::str(s, true); }
    Result<Value> operator()(const FormattedProperty& f) const {
      std::optional<std::string> text = f.format ? f.format() : std::nullopt;
      // A missing formatter ends here too. Unlike a structured property, whose failures come back
      // as errors, this one panics.
      if (!text) panic("a Display implementation returned an error unexpectedly");
      return Value::str(*text, true);
    }
    Result<Value> operator()(const StructuredProperty& s) const {
      if (!s.serialize) {
        return fail(PropertyValueError::of(PropertyValueError::Kind::NoResult));
      }
      auto r = s.serialize();
      if (!r) {
        return fail(PropertyValueError::failed(std::move(r).error()));
      }
      if (!r->has_value() || (*r)->is_absent()) {
        return fail(PropertyValueError::of(PropertyValueError::Kind::NoResult));
      }
      return std::move(**r);
    }
  };
  return std::visit(Visitor{}, pv);
}

}  // namespace

Result<void> PropertyValueSlot::convert(const PropertyValue& value) {
  if (!fresh_) {
    return fail(PropertyValueError::of(PropertyValueError::Kind::InvalidState));
  }
  // Cleared before the conversion, so a failed attempt uses up the slot as well and leaves an
  // absent value in it.
  fresh_ = false;
  value_ = Value::absent();
  auto r = convert_scalar(value);
  if (!r) return fail(std::move(r).error());
  value_ = std::move(*r);
  return {};
}

Result<Value> property_value_to_value(const PropertyValue& value) {
  PropertyValueSlot slot;
  if (auto r = slot.convert(value); !r) return fail(std::move(r).error());
  return slot.take();
}

}  // namespace oskel::value
