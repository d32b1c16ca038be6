/*
 * Converts between Values and JSON text, string lists and integers. Text that cannot be parsed as
 * JSON becomes an absent Value, whereas the list conversion reports a ValueArgumentError carrying
 * the argument's name.
 */
#include "oskel/value/value/conversions.h"

#include "oskel/std/decimal_text.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/utf8.h"

namespace oskel::value {

Value tojson_value(const Value& value) {
  std::string text = write_json_string(value);
  // The flag is true because JSON text can itself contain quotation marks that need escaping.
  return Value::string(text, true);
}

Value fromjson_value(Value argument) {
  if (!argument.is_string()) return Value::absent();
  std::string_view text = argument.as_str();
  if (!is_valid_utf8(text)) return Value::absent();
  // One complete value and nothing after it; any grammar error gives absent.
  auto parsed = json_grammar_parse_complete(text);
  if (!parsed) return Value::absent();
  // The tree can hold views into argument, which is destroyed on return, so it is made owned
  // first.
  return std::move(*parsed).into_owned_tree();
}

Result<std::vector<std::string>> value_to_string_list(const Value& v, std::string_view name) {
  using K = ValueArgumentError::Kind;
  if (v.is_absent()) return fail(ValueArgumentError::of(K::Required, name));
  if (!v.is_array()) return fail(ValueArgumentError::of(K::NotAnArray, name));
  std::vector<std::string> out;
  out.reserve(v.as_elements().size());
  for (const Value& e : v.as_elements()) {
    if (!e.is_string()) return fail(ValueArgumentError::of(K::NotAllStrings, name));
    out.emplace_back(e.as_str());
  }
  return out;
}

UnsignedOrText parse_unsigned_integer_text(std::string_view text) {
  // Text that does not parse is handed back unchanged as a string.
  if (const auto v = parse_u128(text, LeadingPlus::kAccepted)) return *v;
  return std::string(text);
}

}  // namespace oskel::value
