/*
 * Walks a JSON text with one cursor and hands out values as the caller asks for them, without
 * building a tree. The expect functions skip whitespace, look at the first byte, then consume the
 * value or report what stands there instead. Opening an object or array raises depth_ and sets
 * fresh_; next_member and next_element use fresh_ to decide whether a comma is due, and lower
 * depth_ at the closing bracket. A caller therefore alternates these calls with reading or
 * skipping one value. Variants run from begin_variant through a payload check and the payload to
 * end_variant.
 */
#include "oskel/json/pull_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>
#include <vector>

#include "oskel/json/escape.h"
#include "oskel/json/grammar.h"
#include "oskel/json/number_step.h"
#include "oskel/json/utf8.h"

namespace oskel::json {

namespace {

constexpr u128 kU64Limit = u128{1} << 64;  // exclusive

// Words the list by its length: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
std::string tag_list(std::span<const std::string_view> tags) {
  std::string out;
  auto quoted = [&](std::string_view t) {
    out += '`';
    out += t;
    out += '`';
  };
  if (tags.size() == 1) {
    quoted(tags[0]);
  } else if (tags.size() == 2) {
    quoted(tags[0]);
    out += " or ";
    quoted(tags[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) out += ", ";
      quoted(tags[i]);
    }
  }
  return out;
}

}  // namespace

JsonTextPosition json_text_position(std::string_view text, size_t offset) {
  JsonTextPosition p;
  p.offset = offset;
  // Without this return, size() - 1 below would wrap around for an empty text.
  if (text.empty()) return p;
  // An offset at or past the end is placed on the last byte, so an end-of-input error still names
  // a real column. For "ab\nc" and offset 4, at is 3 and the column is 1 on the second line.
  // p.offset keeps the value as given.
  const size_t at = std::min(offset, text.size() - 1);
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  // Columns count bytes from 1, not characters. A newline belongs to the line it ends.
  p.column = at - line_start + 1;
  return p;
}

std::string JsonReadError::message() const {
  return sentence_ + " at line " + std::to_string(position_.line) + " column " +
         std::to_string(position_.column);
}

Error JsonReadError::to_error(const ErrorDomain& domain) const {
  // The numeric value of the kind becomes the error code, so reordering the enumerators changes
  // the codes callers see.
  return Error(domain, static_cast<int>(kind_), message()).with_detail(position_);
}

// ---- the steps ---------------------------------------------------------------------------------

// A number token and how messages show it.
struct JsonPullReader::Number {
  JsonNumberToken token;
  std::optional<u128> magnitude;  // integer tokens below 2^128

  // Shown as an integer: an integer token whose magnitude is below 2^64.
  bool shown_as_integer() const { return magnitude && *magnitude < kU64Limit; }

  std::string describe() const {
    // An integer of 2^64 or more fails this test and is described as floating point, although its
    // magnitude may be known.
    if (shown_as_integer()) {
      return std::string("integer `") + (token.negative() ? "-" : "") +
             std::to_string(static_cast<uint64_t>(*magnitude)) + "`";
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, token.nearest_double().value_or(0.0));
    std::string s(buf, r.ptr);
    // Keeps a whole value recognisable as floating point: 1e3 prints as 1000 and becomes 1000.0.
    // Text with a point or an exponent is left alone, as are "inf" and "nan", which the letters n
    // and i catch.
    if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
    return "floating point `" + s + "`";
  }
};

JsonReadError JsonPullReader::error_at(size_t offset, JsonReadErrorKind kind,
                                       std::string sentence) const {
  return JsonReadError(kind, std::move(sentence), json_text_position(text_, offset));
}

JsonReadError JsonPullReader::eof_value() const {
  return fail(JsonReadErrorKind::Eof, "EOF while parsing a value");
}

JsonReadResult<void> JsonPullReader::enter() {
  // Tested before the increment, so a refused container leaves depth_ as it was. With max_depth 2,
  // two nested containers pass and the third fails. Whoever consumes the closing bracket must
  // lower depth_ again.
  if (depth_ + 1 > options_.max_depth) {
    return std::unexpected(fail(JsonReadErrorKind::RecursionLimit, "recursion limit exceeded"));
  }
  ++depth_;
  return {};
}

// Matches byte by byte so that a cut-off word and a wrong one get different errors: "nul" is an
// end of input, "nulx" a syntax error with the cursor on the x. What follows the word is not
// looked at, so "nullx" succeeds and leaves the x to the next step.
JsonReadResult<void> JsonPullReader::literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= text_.size()) {
      pos_ += i;
      return std::unexpected(eof_value());
    }
    if (text_[pos_ + i] != word[i]) {
      pos_ += i;
      return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected ident"));
    }
  }
  pos_ += word.size();
  return {};
}

JsonReadResult<std::string> JsonPullReader::string_token() {
  auto s = string_text();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(*s).take();
}

JsonReadResult<CowText> JsonPullReader::string_text() {
  auto s = json_grammar_parse_string(text_.substr(pos_));
  if (!s) {
    switch (s.error().kind()) {
      case JsonErrorKind::End:
        // An unterminated string has used up the rest of the text, so the cursor goes to the end.
        // The other failures leave it on the opening quote.
        pos_ = text_.size();
        return std::unexpected(fail(JsonReadErrorKind::Eof, "EOF while parsing a string"));
      case JsonErrorKind::Unexpected:
        // A raw byte below 0x20 must be escaped inside a JSON string; another unexpected byte is
        // reported as a bad escape.
        if (s.error().byte() < 0x20) {
          return std::unexpected(
              fail(JsonReadErrorKind::Syntax,
                   "control character (\\u0000-\\u001F) found while parsing a string"));
        }
        return std::unexpected(fail(JsonReadErrorKind::Syntax, "invalid escape"));
      case JsonErrorKind::UnicodeSurrogateRange:
        return std::unexpected(
            fail(JsonReadErrorKind::Syntax, "lone leading surrogate in hex escape"));
      default:
        return std::unexpected(fail(JsonReadErrorKind::Syntax, "invalid unicode code point"));
    }
  }
  // Text from a peer is not trusted to be UTF-8: strings must be.
  const size_t end = text_.size() - s->rest.size();
  // Checks the raw bytes, quotes included, before the cursor moves, so a failure leaves it at the
  // start of the string.
  if (!is_valid_utf8(text_.substr(pos_, end - pos_))) {
    return std::unexpected(fail(JsonReadErrorKind::Syntax, "invalid unicode code point"));
  }
  pos_ = end;
  return std::move(s->text);
}

JsonReadResult<JsonPullReader::Number> JsonPullReader::number_token() {
  auto step = json_number_step(text_.substr(pos_));
  if (!step) return std::unexpected(fail(JsonReadErrorKind::Syntax, "invalid number"));
  // The magnitude is worked out once here and is empty for fractions, exponents and integers
  // beyond u128. Range checks and messages both rely on it.
  Number n{step->token, step->token.integer_magnitude()};
  pos_ += n.token.text().size();
  return n;
}

// What stands at the cursor, in the words of "invalid type" messages; a scalar is consumed.
JsonReadResult<std::string> JsonPullReader::describe_found() {
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  const char c = peek();
  if (c == 'n') {
    if (auto r = literal("null"); !r) return std::unexpected(std::move(r.error()));
    return "unit value";
  }
  if (c == 't') {
    if (auto r = literal("true"); !r) return std::unexpected(std::move(r.error()));
    return "boolean `true`";
  }
  if (c == 'f') {
    if (auto r = literal("false"); !r) return std::unexpected(std::move(r.error()));
    return "boolean `false`";
  }
  if (c == '"') {
    auto s = string_token();
    if (!s) return std::unexpected(std::move(s.error()));
    std::string d = "string ";
    // The caller may supply its own quoting for the found string; otherwise it is shown as a JSON
    // string.
    if (options_.quote_found_string != nullptr) {
      options_.quote_found_string(d, *s);
    } else {
      append_json_string(*s, d);
    }
    return d;
  }
  // Containers are named from their first byte alone. They are not entered, so depth_ and fresh_
  // stay untouched.
  if (c == '[') return "sequence";
  if (c == '{') return "map";
  if (is_json_number_start(static_cast<uint8_t>(c))) {
    auto n = number_token();
    if (!n) return std::unexpected(std::move(n.error()));
    return n->describe();
  }
  return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected value"));
}

JsonReadError JsonPullReader::invalid_type(std::string_view expected) {
  // Callers have skipped whitespace already, so this offset is the start of the offending value.
  const size_t at = pos_;
  auto what = describe_found();
  // A malformed value reports its own fault instead of a type mismatch: expecting a bool at an
  // unterminated string gives the end-of-input error.
  if (!what) return std::move(what.error());
  // Describing a scalar consumed it. Going back lets the caller read the same value as another
  // type.
  pos_ = at;
  return error_at(at, JsonReadErrorKind::InvalidType,
                  "invalid type: " + *what + ", expected " + std::string(expected));
}

// ---- values ------------------------------------------------------------------------------------

JsonReadResult<JsonValueKind> JsonPullReader::peek_kind() {
  // Consumes whitespace but not the value. The kind comes from the first byte, so "txyz" counts as
  // Bool here and fails when it is read.
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  switch (peek()) {
    case 'n': return JsonValueKind::Null;
    case 't':
    case 'f': return JsonValueKind::Bool;
    case '"': return JsonValueKind::String;
    case '[': return JsonValueKind::Array;
    case '{': return JsonValueKind::Object;
    default: break;
  }
  if (is_json_number_start(static_cast<uint8_t>(peek()))) return JsonValueKind::Number;
  return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected value"));
}

JsonReadResult<void> JsonPullReader::expect_null(std::string_view expected) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  // An n commits to null: "nope" is a syntax error, not an invalid type.
  if (peek() == 'n') return literal("null");
  return std::unexpected(invalid_type(expected));
}

JsonReadResult<bool> JsonPullReader::expect_bool(std::string_view expected) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  const char c = peek();
  if (c == 't' || c == 'f') {
    auto r = literal(c == 't' ? "true" : "false");
    if (!r) return std::unexpected(std::move(r.error()));
    return c == 't';
  }
  return std::unexpected(invalid_type(expected));
}

JsonReadResult<std::string> JsonPullReader::expect_string(std::string_view expected) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  if (peek() == '"') return string_token();
  return std::unexpected(invalid_type(expected));
}

// Reads an integer token that must fit T. Fractions and exponents are not rounded or converted,
// and on a failed range check the cursor returns to the number.
template <class T>
JsonReadResult<T> JsonPullReader::expect_integer(std::string_view expected) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  if (!is_json_number_start(static_cast<uint8_t>(peek()))) {
    return std::unexpected(invalid_type(expected));
  }
  const size_t at = pos_;
  auto n = number_token();
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->magnitude) {
    const u128 m = *n->magnitude;
    const bool negative = n->token.negative();
    if constexpr (std::is_signed_v<T>) {
      // The negative side reaches one further. For int64_t the limit is 2^63 - 1, or 2^63 with a
      // minus sign, so -9223372036854775808 is accepted. The negation is done in i128 because 2^63
      // does not fit int64_t.
      const u128 limit = static_cast<u128>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
      if (m <= limit) return negative ? static_cast<T>(-static_cast<i128>(m)) : static_cast<T>(m);
    } else {
      // -0 is accepted as 0 for an unsigned type; other negative numbers are refused.
      if (m <= static_cast<u128>(std::numeric_limits<T>::max()) && (!negative || m == 0)) {
        return static_cast<T>(m);
      }
    }
  }
  pos_ = at;
  // The error kind follows how the number is shown. For expect_u64, -5 is an integer with an
  // invalid value, while 1.5 is floating point and so an invalid type. An integer of 2^64 or more
  // that does not fit T also falls in the second group.
  if (n->shown_as_integer()) {
    return std::unexpected(
        error_at(at, JsonReadErrorKind::InvalidValue,
                 "invalid value: " + n->describe() + ", expected " + std::string(expected)));
  }
  return std::unexpected(
      error_at(at, JsonReadErrorKind::InvalidType,
               "invalid type: " + n->describe() + ", expected " + std::string(expected)));
}

JsonReadResult<uint64_t> JsonPullReader::expect_u64(std::string_view expected) {
  return expect_integer<uint64_t>(expected);
}

JsonReadResult<u128> JsonPullReader::expect_u128(std::string_view expected) {
  return expect_integer<u128>(expected);
}

JsonReadResult<int64_t> JsonPullReader::expect_i64(std::string_view expected) {
  return expect_integer<int64_t>(expected);
}

JsonReadResult<std::string_view> JsonPullReader::expect_number_text(std::string_view expected) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  if (!is_json_number_start(static_cast<uint8_t>(peek()))) {
    return std::unexpected(invalid_type(expected));
  }
  auto n = number_token();
  if (!n) return std::unexpected(std::move(n.error()));
  // Returns the number as written, so no digits are lost; range and precision are left to the
  // caller.
  return n->token.text();
}

// ---- containers --------------------------------------------------------------------------------

JsonReadResult<void> JsonPullReader::expect_object_begin(std::string_view expected) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  if (peek() != '{') return std::unexpected(invalid_type(expected));
  // Entering comes before the brace is consumed, so at the depth limit the cursor still stands on
  // it.
  if (auto r = enter(); !r) return r;
  ++pos_;
  // Tells next_member that no comma is due before the first name.
  fresh_ = true;
  return {};
}

JsonReadResult<std::optional<std::string>> JsonPullReader::next_member() {
  auto name = next_member_text();
  if (!name) return std::unexpected(std::move(name.error()));
  // An empty optional inside a successful result means the object closed; it is not an error.
  if (!*name) return std::optional<std::string>();
  return std::optional<std::string>(std::move(**name).take());
}

// Moves to the next member and stops just behind its colon, or consumes the closing brace and
// returns an empty optional. The caller must read or skip the value before calling again, or the
// value's first byte is taken for a missing comma. Repeated names are handed out as they come.
JsonReadResult<std::optional<CowText>> JsonPullReader::next_member_text() {
  auto eof_object = [this] {
    return std::unexpected(fail(JsonReadErrorKind::Eof, "EOF while parsing an object"));
  };
  skip_ws();
  if (at_end()) return eof_object();
  if (peek() == '}') {
    ++pos_;
    --depth_;
    // The cursor is now back in the parent, where the closed container was itself a value, so the
    // parent's next item needs a comma. In [[],1] the inner bracket sets fresh_ to true and this
    // kind of reset clears it. That is why one flag serves all levels.
    fresh_ = false;
    return std::nullopt;
  }
  if (!fresh_) {
    if (peek() != ',')
      return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (at_end()) return eof_object();
    // Catches {"a":1,} here; otherwise the brace would be reported as a bad key.
    if (peek() == '}') return std::unexpected(fail(JsonReadErrorKind::Syntax, "trailing comma"));
  }
  fresh_ = false;
  if (peek() != '"')
    return std::unexpected(fail(JsonReadErrorKind::Syntax, "key must be a string"));
  auto name = string_text();
  if (!name) return std::unexpected(std::move(name.error()));
  skip_ws();
  if (at_end()) return eof_object();
  if (peek() != ':') return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected `:`"));
  ++pos_;
  return std::optional<CowText>(std::move(*name));
}

JsonReadResult<void> JsonPullReader::expect_array_begin(std::string_view expected) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  if (peek() != '[') return std::unexpected(invalid_type(expected));
  if (auto r = enter(); !r) return r;
  ++pos_;
  // Lets the first element come without a comma, as for objects.
  fresh_ = true;
  return {};
}

// The separator in front of an array element that is not the first: a comma, and no closing
// bracket right behind it.
JsonReadResult<void> JsonPullReader::separator() {
  // Reads the current byte at once, so the caller must have skipped whitespace and ruled out the
  // end of the text.
  if (peek() != ',') return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected `,` or `]`"));
  ++pos_;
  skip_ws();
  if (at_end()) return std::unexpected(fail(JsonReadErrorKind::Eof, "EOF while parsing a list"));
  if (peek() == ']') return std::unexpected(fail(JsonReadErrorKind::Syntax, "trailing comma"));
  return {};
}

// Returns true with the cursor at an element the caller must then consume, or false once the
// closing bracket is consumed. The element itself is not examined: in [,1] the comma is left for
// the value reader to reject.
JsonReadResult<bool> JsonPullReader::next_element() {
  skip_ws();
  if (at_end()) return std::unexpected(fail(JsonReadErrorKind::Eof, "EOF while parsing a list"));
  if (peek() == ']') {
    ++pos_;
    --depth_;
    fresh_ = false;
    return false;
  }
  if (!fresh_) {
    if (auto r = separator(); !r) return std::unexpected(std::move(r.error()));
  }
  fresh_ = false;
  return true;
}

// For arrays of fixed length: call it before reading each element, then finish with
// expect_array_end. index is the number of elements already read and is used for the message, not
// checked against the array.
JsonReadResult<void> JsonPullReader::expect_element(size_t index, size_t count,
                                                    std::string_view expected) {
  skip_ws();
  if (at_end()) return std::unexpected(fail(JsonReadErrorKind::Eof, "EOF while parsing a list"));
  // A closing bracket skips the separator, so a short array gets a length error instead of a
  // missing comma. With count 2, [1] fails at index 1 as "invalid length 1", while [1,] is still a
  // trailing comma.
  if (!fresh_ && peek() != ']') {
    if (auto r = separator(); !r) return r;
  }
  if (peek() == ']') {
    return std::unexpected(
        fail(JsonReadErrorKind::InvalidLength, "invalid length " + std::to_string(index) +
                                                   ", expected " + std::string(expected) +
                                                   " with " + std::to_string(count) + " elements"));
  }
  fresh_ = false;
  return {};
}

JsonReadResult<void> JsonPullReader::expect_array_end() {
  skip_ws();
  if (at_end()) return std::unexpected(fail(JsonReadErrorKind::Eof, "EOF while parsing a list"));
  if (peek() == ']') {
    ++pos_;
    --depth_;
    fresh_ = false;
    return {};
  }
  // A comma here means more than the caller wanted. After two elements, [1,2,] is a trailing comma
  // and [1,2,3] has trailing characters.
  if (peek() == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      return std::unexpected(fail(JsonReadErrorKind::Syntax, "trailing comma"));
    }
    return std::unexpected(fail(JsonReadErrorKind::Trailing, "trailing characters"));
  }
  return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected `,` or `]`"));
}

// ---- tagged variants ---------------------------------------------------------------------------

JsonReadResult<size_t> JsonPullReader::tag(std::span<const std::string_view> tags) {
  // Kept so that an unknown name can be reported at its opening quote.
  const size_t at = pos_;
  auto name = string_text();
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string_view found = name->view();
  for (size_t i = 0; i < tags.size(); ++i) {
    // The result is the position in the caller's list, so the order of tags carries meaning. If a
    // tag is listed twice, the first one wins.
    if (tags[i] == found) return i;
  }
  // found still holds after the cursor goes back, because it views name, which lives until the
  // message is built.
  pos_ = at;
  return std::unexpected(
      error_at(at, JsonReadErrorKind::UnknownVariant,
               "unknown variant `" + std::string(found) + "`, expected " + tag_list(tags)));
}

// Accepts two spellings: a bare "a", or {"a": payload}. For the second it stops behind the colon,
// with depth_ raised until end_variant consumes the brace. The caller passes the returned head on
// to the payload checks and to end_variant, which act on its bare flag.
JsonReadResult<JsonVariantHead> JsonPullReader::begin_variant(
    std::span<const std::string_view> tags) {
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  JsonVariantHead head;
  if (peek() == '"') {
    auto i = tag(tags);
    if (!i) return std::unexpected(std::move(i.error()));
    head.index = *i;
    head.bare = true;
    return head;
  }
  if (peek() != '{') return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected value"));
  if (auto r = enter(); !r) return std::unexpected(std::move(r.error()));
  ++pos_;
  skip_ws();
  if (at_end()) return std::unexpected(eof_value());
  if (peek() != '"') return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected value"));
  auto i = tag(tags);
  if (!i) return std::unexpected(std::move(i.error()));
  head.index = *i;
  skip_ws();
  if (at_end()) return std::unexpected(fail(JsonReadErrorKind::Eof, "EOF while parsing an object"));
  if (peek() != ':') return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected `:`"));
  ++pos_;
  return head;
}

JsonReadResult<void> JsonPullReader::expect_payload(const JsonVariantHead& head,
                                                    std::string_view expected) {
  // Consumes nothing. It rejects the bare spelling where a payload is needed; otherwise the caller
  // reads the payload next.
  if (!head.bare) return {};
  return std::unexpected(fail(JsonReadErrorKind::InvalidType,
                              "invalid type: unit variant, expected " + std::string(expected)));
}

JsonReadResult<void> JsonPullReader::expect_unit_payload(const JsonVariantHead& head) {
  // A variant without data may be written "a" or {"a": null}; the bare form has nothing left to
  // read.
  if (head.bare) return {};
  return expect_null("unit");
}

JsonReadResult<void> JsonPullReader::end_variant(const JsonVariantHead& head) {
  if (head.bare) return {};
  skip_ws();
  if (at_end()) return std::unexpected(fail(JsonReadErrorKind::Eof, "EOF while parsing an object"));
  // The object may hold one member, so a comma is refused here as well.
  if (peek() != '}') return std::unexpected(fail(JsonReadErrorKind::Syntax, "expected value"));
  ++pos_;
  // Balances the enter() in begin_variant; the bare form returned earlier because it never
  // entered.
  --depth_;
  return {};
}

JsonReadResult<size_t> JsonPullReader::read_unit_variant(std::span<const std::string_view> tags) {
  auto head = begin_variant(tags);
  if (!head) return std::unexpected(std::move(head.error()));
  // The order matters: the null must be consumed before end_variant looks for the brace. Both
  // spellings give the same index.
  if (auto r = expect_unit_payload(*head); !r) return std::unexpected(std::move(r.error()));
  if (auto r = end_variant(*head); !r) return std::unexpected(std::move(r.error()));
  return head->index;
}

// ---- skipping and the end ----------------------------------------------------------------------

JsonReadResult<void> JsonPullReader::skip_value() {
  // The open containers ('[' or '{'), innermost last; no recursion, so only the depth limit
  // bounds the nesting.
  std::vector<char> open;
  // One round consumes a scalar or opens a container; the inner loop then moves to the next value.
  // For [1,{"a":2}], the rounds take the bracket, 1, the brace and 2; then next_member finds the
  // object's end, next_element the array's end, and the emptied stack ends the skip.
  for (;;) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    JsonReadResult<void> step;
    switch (*kind) {
      case JsonValueKind::Null: step = literal("null"); break;
      case JsonValueKind::Bool: {
        auto b = expect_bool();
        if (!b) return std::unexpected(std::move(b.error()));
        break;
      }
      case JsonValueKind::Number: {
        auto n = number_token();
        if (!n) return std::unexpected(std::move(n.error()));
        break;
      }
      case JsonValueKind::String: {
        // Skipped strings go through the same decoding and UTF-8 check as strings that are read,
        // so skipping does not let malformed text pass.
        auto s = string_token();
        if (!s) return std::unexpected(std::move(s.error()));
        break;
      }
      case JsonValueKind::Array:
        step = expect_array_begin();
        open.push_back('[');
        break;
      case JsonValueKind::Object:
        step = expect_object_begin();
        open.push_back('{');
        break;
    }
    // A refused container was pushed on open already, but this return comes before the stack is
    // used again.
    if (!step) return step;
    // Close what ends here; stop at the next value to skip, or when the outermost closed.
    for (;;) {
      // A lone scalar leaves here in the first round.
      if (open.empty()) return {};
      if (open.back() == '[') {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) break;
      } else {
        auto member = next_member();
        if (!member) return std::unexpected(std::move(member.error()));
        if (*member) break;
      }
      // The container has closed and counts as a finished value of its parent, so the loop goes on
      // with the parent.
      open.pop_back();
    }
  }
}

JsonReadResult<void> JsonPullReader::expect_end() {
  // Whitespace may follow the last value, but no other byte. Call this once the outermost value
  // has been read.
  skip_ws();
  if (!at_end()) return std::unexpected(fail(JsonReadErrorKind::Trailing, "trailing characters"));
  return {};
}

}  // namespace oskel::json
