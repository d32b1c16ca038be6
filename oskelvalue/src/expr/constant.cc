/*
 * Converts expression constants to runtime values and to expression text. Both to_value and
 * write_text switch on the constant's form and recurse through arrays and objects. Numbers are
 * held as text: write_text emits that text unchanged, while to_value sends it through parse_json,
 * which picks a numeric representation.
 */
#include "oskel/value/expr/constant.h"

#include "oskel/json/grammar.h"
#include "oskel/value/value/decimal.h"
#include "oskel/value/expr/tokenizer.h"
#include "oskel/value/value/members.h"

namespace oskel::expr {

namespace {

// A decimal that from_parts rejects leaves the switch and ends up in number_text, so the number
// keeps its source text instead of being lost.
value::Value number_value(const json::JsonNumber& n) {
  switch (n.form) {
    case json::JsonNumber::Form::Decimal: {
      auto d =
          value::Decimal::from_parts(n.decimal.coefficient, n.decimal.scale, n.decimal.negative);
      if (d) return value::Value::decimal(*d);
      break;
    }
    case json::JsonNumber::Form::UInt128: return value::Value::uint128(n.integer);
    case json::JsonNumber::Form::Text: break;
  }
  return value::Value::number_text(n.text);
}

// "007" -> "7", "-00.5" -> "-0.5": the digit runs the tokenizer admits but JSON refuses.
std::string strip_leading_zeros(std::string_view text) {
  std::string out;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') out.push_back(text[i++]);
  size_t digits = i;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Stops one short of the end of the digit run so that one digit survives: for "-00.5", digits is
  // 3 and first moves from 1 to 2, leaving "0.5" after the sign.
  size_t first = i;
  while (first + 1 < digits && text[first] == '0') ++first;
  out.append(text.substr(first));
  return out;
}

}  // namespace

// Doubles each embedded quote, so it's becomes 'it''s'; no other character is escaped.
void write_quoted_string(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
}

value::Value Constant::parse_json(std::string_view text) {
  auto read = [](std::string_view t) -> std::optional<value::Value> {
    if (t.empty() || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) return std::nullopt;
    auto r = json::json_grammar_parse_number(t);
    // Leftover input means the text is not wholly a number, so "12x" is refused.
    if (!r || !r->rest.empty()) return std::nullopt;
    return number_value(r->number);
  };
  if (auto v = read(text)) return std::move(*v);
  std::string stripped = strip_leading_zeros(text);
  // Stripping can only shorten the text, so equal sizes mean nothing changed and a second read
  // would fail the same way.
  if (stripped.size() != text.size()) {
    if (auto v = read(stripped)) return std::move(*v);
  }
  return value::Value::absent();
}

value::Value Constant::to_value() const {
  switch (form()) {
    case Form::Null: return value::Value::null();
    case Form::Bool: return value::Value::boolean(as_bool());
    case Form::Str:
      return value::Value::str_view(as_str(), value::Value::text_needs_escape(as_str()));
    // Text that parse_json cannot read gives absent here, not an error.
    case Form::Num: return parse_json(num_text());
    case Form::Array: {
      std::vector<value::Value> elements;
      elements.reserve(as_array().size());
      for (const Constant& c : as_array()) elements.push_back(c.to_value());
      return value::Value::array(std::move(elements));
    }
    case Form::Object: {
      value::MemberList members(as_object().size());
      for (const auto& [name, c] : as_object()) members.insert_copy(name, c.to_value());
      return members.into_value();
    }
  }
  return value::Value::absent();
}

void Constant::write_text(std::string& out) const {
  switch (form()) {
    case Form::Null: out += "null"; return;
    case Form::Bool: out += as_bool() ? "true" : "false"; return;
    case Form::Str: write_quoted_string(out, as_str()); return;
    case Form::Num: out += num_text(); return;
    case Form::Array: {
      out.push_back('[');
      bool first = true;
      for (const Constant& c : as_array()) {
        if (!first) out += ", ";
        first = false;
        c.write_text(out);
      }
      out.push_back(']');
      return;
    }
    case Form::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, c] : as_object()) {
        if (!first) out += ", ";
        first = false;
        // Quoting other names keeps spaces or punctuation in them from reading as syntax.
        if (is_identifier(name)) {
          out += name;
        } else {
          write_quoted_string(out, name);
        }
        out += ": ";
        c.write_text(out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace oskel::expr
