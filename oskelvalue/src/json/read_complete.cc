/*
 * Recursive-descent reader that turns JSON text into a Value tree. The parse functions start a
 * Reader through run, and value, array and object then call each other, passing a cursor forward
 * and the nesting depth down. A null cursor means failure, with the reason left in err, and run
 * turns that into the error result. Strings and member names can stay views into the input, so the
 * input must outlive the result unless it is made owned.
 */
#include "oskel/value/json/read_complete.h"

#include <vector>

#include "oskel/json/grammar_steps.h"
#include "oskel/json/number_step.h"
#include "oskel/json/utf8.h"
#include "oskel/value/json/read.h"

namespace oskel::value {
namespace {

namespace g = json::grammar;

// e is the end of the input. value skips the whitespace behind what it read, so its callers can
// test the next byte at once; array and object stop right behind their closing bracket and expect
// p on the opening one.
struct Reader {
  const uint8_t* e;
  JsonGrammarError err = JsonGrammarError::end();

  const uint8_t* value(const uint8_t* p, uint32_t depth, Value& out);
  const uint8_t* array(const uint8_t* p, uint32_t depth, Value& out);
  const uint8_t* object(const uint8_t* p, uint32_t depth, Value& out);

  const uint8_t* end_error() {
    err = JsonGrammarError::end();
    return nullptr;
  }
  const uint8_t* unexpected(uint8_t b) {
    err = JsonGrammarError::unexpected(b);
    return nullptr;
  }
};

const uint8_t* Reader::value(const uint8_t* p, uint32_t depth, Value& out) {
  // Checked on entry to a value, not to a container: an empty array met at exactly kJsonMaxDepth
  // passes, while an element inside it would be one deeper and give the limit error.
  if (depth > json::kJsonMaxDepth) {
    err = JsonGrammarError::limit();
    return nullptr;
  }
  p = g::skip_ws(p, e);  // leading whitespace never counts toward the depth
  if (p == e) return end_error();
  const uint8_t* r = nullptr;
  switch (*p) {
    case '"': {
      json::CowText text;
      r = g::parse_string(p, e, text, err);
      if (r == nullptr) return nullptr;
      // text ends with this block, so an owned text has to be copied into the Value, while an
      // unowned one can stay a view.
      out =
          text.is_owned() ? Value::string(text.view(), true) : Value::str_view(text.view(), false);
      break;
    }
    case '[': r = array(p, depth + 1, out); break;
    case '{': r = object(p, depth + 1, out); break;
    case 'n':
      r = g::scan_literal(p, e, "null", err);
      if (r) out = Value::null();
      break;
    case 't':
      r = g::scan_literal(p, e, "true", err);
      if (r) out = Value::boolean(true);
      break;
    case 'f':
      // The switch has matched the f, so the remaining four letters are compared.
      r = g::scan_literal(p + 1, e, "alse", err);
      if (r) out = Value::boolean(false);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      json::JsonNumberToken token;
      r = g::number_step(p, e, token, err);
      if (r) out = json_number_to_value(token.classify());
      break;
    }
    default: return unexpected(*p);
  }
  if (r == nullptr) return nullptr;
  return g::skip_ws(r, e);
}

const uint8_t* Reader::array(const uint8_t* p, uint32_t depth, Value& out) {
  ++p;
  p = g::skip_ws(p, e);
  if (p == e) return end_error();
  std::vector<Value> elements;
  if (*p != ']') {
    for (;;) {
      Value v;
      p = value(p, depth, v);
      if (p == nullptr) return nullptr;
      elements.push_back(std::move(v));
      if (p == e) return end_error();
      // After a comma, value must find another element, so [1,] fails with unexpected on the
      // closing bracket.
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ']') break;
      return unexpected(*p);
    }
  }
  out = Value::array(std::move(elements));
  return p + 1;
}

const uint8_t* Reader::object(const uint8_t* p, uint32_t depth, Value& out) {
  ++p;
  p = g::skip_ws(p, e);
  if (p == e) return end_error();
  std::vector<Member> members;
  if (*p != '}') {
    for (;;) {
      if (*p != '"') return unexpected(*p);
      json::CowText name;
      p = g::parse_string(p, e, name, err);
      if (p == nullptr) return nullptr;
      p = g::skip_ws(p, e);
      if (p == e) return end_error();
      if (*p != ':') return unexpected(*p);
      Value v;
      p = value(p + 1, depth, v);
      if (p == nullptr) return nullptr;
      if (name.is_owned()) {
        members.emplace_back(ShortStr::owned(name.view()), true, std::move(v));
      } else {
        members.emplace_back(ShortStr::borrowed(name.view()), false, std::move(v));
      }
      if (p == e) return end_error();
      if (*p == ',') {
        // Names are not read by value, so whitespace before the next one is skipped here; the
        // quotation mark test at the top of the loop then rejects {"a":1,}.
        p = g::skip_ws(p + 1, e);
        if (p == e) return end_error();
        continue;
      }
      if (*p == '}') break;
      return unexpected(*p);
    }
  }
  sort_members_keep_last(members);
  out = Value::object(std::move(members));
  return p + 1;
}

inline const uint8_t* B(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

template <class Step>
JsonResult<JsonParsedValue> run(std::string_view in, Step step) {
  Reader r{B(in) + in.size()};
  JsonParsedValue out;
  const uint8_t* p = step(r, B(in), out.value);
  if (p == nullptr) return std::unexpected(r.err);
  // For the input "[1] x" the cursor stops at offset 4, past the space, and rest is "x".
  out.rest = in.substr(static_cast<size_t>(p - B(in)));
  return out;
}

}  // namespace

Value json_number_to_value(const json::JsonNumber& n) {
  switch (n.form) {
    case json::JsonNumber::Form::Decimal:
      return Value::decimal(
          *Decimal::from_parts(n.decimal.coefficient, n.decimal.scale, n.decimal.negative));
    case json::JsonNumber::Form::UInt128: return Value::uint128(n.integer);
    case json::JsonNumber::Form::Text: break;
  }
  return Value::number_text_view(n.text);
}

JsonResult<JsonParsedValue> json_grammar_parse_value(std::string_view in, uint32_t depth) {
  return run(in,
             [depth](Reader& r, const uint8_t* p, Value& out) { return r.value(p, depth, out); });
}

JsonResult<JsonParsedValue> json_grammar_parse_array(std::string_view in, uint32_t depth) {
  if (in.empty()) return std::unexpected(JsonGrammarError::end());
  if (in[0] != '[') return std::unexpected(JsonGrammarError::unexpected(B(in)[0]));
  return run(in, [depth](Reader& r, const uint8_t* p, Value& out) {
    // array takes depth as the depth of its elements; value adds one before calling it. Whitespace
    // behind the bracket is skipped here because array leaves it.
    const uint8_t* q = r.array(p, depth, out);
    return q ? g::skip_ws(q, r.e) : q;
  });
}

JsonResult<JsonParsedValue> json_grammar_parse_object(std::string_view in, uint32_t depth) {
  if (in.empty()) return std::unexpected(JsonGrammarError::end());
  if (in[0] != '{') return std::unexpected(JsonGrammarError::unexpected(B(in)[0]));
  return run(in, [depth](Reader& r, const uint8_t* p, Value& out) {
    const uint8_t* q = r.object(p, depth, out);
    return q ? g::skip_ws(q, r.e) : q;
  });
}

JsonResult<Value> json_grammar_parse_complete(std::string_view in) {
  auto r = json_grammar_parse_value(in, 1);
  if (!r) return std::unexpected(r.error());
  // The text "1 2" leaves "2" in rest and fails with unexpected on that digit; trailing whitespace
  // is already gone.
  if (!r->rest.empty()) {
    return std::unexpected(JsonGrammarError::unexpected(static_cast<uint8_t>(r->rest[0])));
  }
  return std::move(r->value);
}

Result<Value> parse_json_bytes(std::string_view bytes) {
  // Encoding is checked first, so a text with both kinds of error reports the UTF-8 one.
  if (auto bad = json::validate_utf8(bytes)) return fail(json::utf8_error_value(*bad));
  auto r = json_grammar_parse_complete(bytes);
  if (!r) return fail(r.error().to_error());
  return std::move(*r);
}

Value parse_number_from_string_value(Value text) {
  if (!text.is_string()) return Value::absent();
  const std::string_view t = text.as_str();
  auto r = json::json_grammar_parse_number(t);
  if (!r || !r->rest.empty()) return Value::absent();
  // The number can be a view into text, which is destroyed on return, so it is made owned.
  return json_number_to_value(r->number).to_owned();
}

}  // namespace oskel::value
