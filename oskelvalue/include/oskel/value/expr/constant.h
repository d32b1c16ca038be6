#pragma once

// Literal values held in expression trees. A number keeps the text it was written with (007 and
// 1.50 keep their form); it becomes a document value only when one is needed.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oskel/value/expr/ordered_map.h"
#include "oskel/value/value/value.h"

namespace oskel::expr {

struct ConstantNum {
  std::string text;
  friend bool operator==(const ConstantNum&, const ConstantNum&) = default;
};

class Constant {
 public:
  enum class Form : uint8_t { Null = 0, Bool = 1, Str = 2, Num = 3, Array = 4, Object = 5 };
  using Array = std::vector<Constant>;
  using Object = OrderedMap<Constant>;
  using Variant = std::variant<std::monostate, bool, std::string, ConstantNum, Array, Object>;

  Constant() = default;  // null
  static Constant null() { return Constant(); }
  static Constant boolean(bool b) { return Constant(Variant(std::in_place_index<1>, b)); }
  static Constant str(std::string text) {
    return Constant(Variant(std::in_place_index<2>, std::move(text)));
  }
  static Constant num(std::string text) {
    return Constant(Variant(std::in_place_index<3>, ConstantNum{std::move(text)}));
  }
  static Constant array(Array elements) {
    return Constant(Variant(std::in_place_index<4>, std::move(elements)));
  }
  static Constant object(Object members) {
    return Constant(Variant(std::in_place_index<5>, std::move(members)));
  }
  // A string constant holding a copy of `text`.
  static Constant from_str(std::string_view text) { return str(std::string(text)); }
  // A number constant whose text is the decimal digits of `n`.
  static Constant from_u64(uint64_t n) { return num(std::to_string(n)); }

  Form form() const { return static_cast<Form>(v_.index()); }
  bool is_null() const { return form() == Form::Null; }
  bool is_bool() const { return form() == Form::Bool; }
  bool is_str() const { return form() == Form::Str; }
  bool is_num() const { return form() == Form::Num; }
  bool is_array() const { return form() == Form::Array; }
  bool is_object() const { return form() == Form::Object; }
  bool as_bool() const { return std::get<1>(v_); }
  const std::string& as_str() const { return std::get<2>(v_); }
  std::string& as_str() { return std::get<2>(v_); }
  const std::string& num_text() const { return std::get<3>(v_).text; }
  std::string& num_text() { return std::get<3>(v_).text; }
  const Array& as_array() const { return std::get<4>(v_); }
  Array& as_array() { return std::get<4>(v_); }
  const Object& as_object() const { return std::get<5>(v_); }
  Object& as_object() { return std::get<5>(v_); }
  const Variant& variant() const { return v_; }

  // The constant as a document value. A string is borrowed (the value must not outlive the
  // constant); arrays and objects are owned values, objects with their members sorted by name;
  // a number is `parse_json` of its text.
  value::Value to_value() const;

  // The number that `text` denotes as one JSON number, as a value that owns its data: a decimal
  // when it fits, else a 128-bit integer or the number held as text. Digit runs with leading
  // zeros, which the tokenizer keeps (007, 00.5), read as the same number without them. Any
  // other text that is not exactly one JSON number gives the absent value, which evaluation
  // treats as undefined.
  static value::Value parse_json(std::string_view text);

  // Appends the constant as expression-language text: null, true, false, the number text as
  // stored, 'text' with every quote doubled, [a, b], {name: v, 'other name': w}.
  void write_text(std::string& out) const;
  std::string to_text() const {
    std::string s;
    write_text(s);
    return s;
  }

  friend bool operator==(const Constant&, const Constant&) = default;

 private:
  explicit Constant(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// Appends `text` as a string constant: single quotes, every single quote inside doubled.
void write_quoted_string(std::string& out, std::string_view text);

}  // namespace oskel::expr
