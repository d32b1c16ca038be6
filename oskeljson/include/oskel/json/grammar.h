#pragma once

// The complete, strict JSON grammar for text that comes from outside the engine, at the byte
// level: the error type, the whitespace, literal, string, escape and number steps, and the
// scanning form of the value step, which builds nothing and only notes whether whitespace or
// exponents were used and what kind the first value is. The reading form, which builds document
// values, lives with the values (oskel/value/json/read_complete.h) and uses the same steps.
//
// Every step takes the input at its current position and returns the rest behind what it
// consumed, or the first error it meets. Inputs are UTF-8 already (callers validate first).
//
// Depth: the top-level value is read at depth 1, the contents of a container at one more than
// the container. A value step entered at a depth above 96 fails with `Limit`; so 96 empty arrays
// may nest, and 95 may hold a value.

#include <cstdint>
#include <string>
#include <string_view>

#include "oskel/json/cow_text.h"
#include "oskel/json/number.h"
#include "oskel/json/utf8.h"
#include "oskel/std/error.h"

namespace oskel::json {

inline constexpr uint32_t kJsonMaxDepth = 96;

enum class JsonErrorKind : uint8_t {
  End = 0,                    // "unexpected end of input"
  Unexpected = 1,             // "unexpected byte {byte}"
  SourceEncoding = 2,         // "invalid UTF8"
  NumberSyntax = 3,           // "invalid decimal format"
  UnicodeLiteralSyntax = 4,   // "invalid integer format"
  UnicodeLiteralRange = 5,    // "invalid character"
  UnicodeSurrogateRange = 6,  // "invalid character"
  Limit = 7,                  // "depth limit reached"
  BufferTooSmall = 8,         // "the buffer is too small (needed {required} bytes)"
};

// The error of every grammar step. Small enough to pass by value.
class JsonGrammarError {
 public:
  static JsonGrammarError end() { return JsonGrammarError(JsonErrorKind::End); }
  static JsonGrammarError unexpected(uint8_t byte) {
    JsonGrammarError e(JsonErrorKind::Unexpected);
    e.byte_ = byte;
    return e;
  }
  static JsonGrammarError source_encoding(Utf8Error cause) {
    JsonGrammarError e(JsonErrorKind::SourceEncoding);
    e.utf8_ = cause;
    return e;
  }
  static JsonGrammarError number_syntax() { return JsonGrammarError(JsonErrorKind::NumberSyntax); }
  static JsonGrammarError unicode_literal_syntax() {
    return JsonGrammarError(JsonErrorKind::UnicodeLiteralSyntax);
  }
  static JsonGrammarError unicode_literal_range() {
    return JsonGrammarError(JsonErrorKind::UnicodeLiteralRange);
  }
  static JsonGrammarError unicode_surrogate_range() {
    return JsonGrammarError(JsonErrorKind::UnicodeSurrogateRange);
  }
  static JsonGrammarError limit() { return JsonGrammarError(JsonErrorKind::Limit); }
  static JsonGrammarError buffer_too_small(uint64_t required) {
    JsonGrammarError e(JsonErrorKind::BufferTooSmall);
    e.required_ = required;
    return e;
  }

  JsonErrorKind kind() const { return kind_; }
  // Unexpected: the offending byte.
  uint8_t byte() const { return byte_; }
  // BufferTooSmall: the byte count needed.
  uint64_t required() const { return required_; }
  // SourceEncoding: the UTF-8 error.
  const Utf8Error& utf8() const { return utf8_; }

  // The display text.
  std::string message() const;
  // The variant's name and field, e.g. "Unexpected { byte: 120 }", "End".
  std::string debug() const;
  // The general error: domain kJsonDomain, code = the kind, the display text; a SourceEncoding
  // error keeps the UTF-8 error as its cause.
  Error to_error() const;

  friend bool operator==(const JsonGrammarError&, const JsonGrammarError&) = default;

 private:
  explicit JsonGrammarError(JsonErrorKind k) : kind_(k) {}
  JsonErrorKind kind_;
  uint8_t byte_ = 0;
  uint64_t required_ = 0;
  Utf8Error utf8_{};
};

inline constexpr ErrorDomain kJsonDomain{"json", ErrorCategory::kInternal};

template <class T>
using JsonResult = std::expected<T, JsonGrammarError>;

// The notes of the scanning form.
struct JsonScanRecord {
  uint8_t whitespace = 0;  // any whitespace byte met outside strings
  uint8_t exponent = 0;    // any number written with an exponent
  uint8_t kind = 255;      // kind of the first value: null 0, boolean 1, string 2, number 3,
                           // array 4, object 5; 255 until then
  // The bytes of the strings passed, ORed together (bit 7 set: some string held a byte >= 0x80,
  // so the text is not plain ASCII).
  uint32_t seen_bytes = 0;
};

inline bool is_json_whitespace(uint8_t b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

// The rest from the first byte that is not space, tab, line feed or carriage return.
std::string_view json_grammar_skip_whitespace(std::string_view in);
// The same; sets the record's whitespace note when anything was skipped.
std::string_view json_grammar_scan_whitespace(JsonScanRecord& rec, std::string_view in);

// Matches four literal bytes at the start of `window`: the rest behind them; `Unexpected` with
// the window's first byte when they differ or fewer than four bytes remain; `End` when the window
// is empty.
JsonResult<std::string_view> json_grammar_scan_literal(std::string_view window,
                                                       std::string_view literal4);

// The value of four hexadecimal digits; `Unexpected` with the first other byte.
JsonResult<uint16_t> json_grammar_parse_hex4(std::string_view four);

struct JsonEscape {
  char32_t character;
  std::string_view rest;
};
// Decodes one escape from the text behind a backslash.
JsonResult<JsonEscape> json_grammar_parse_escape(std::string_view in);

// Checks the string token that starts at `in` (a quotation mark) and returns the rest behind it.
JsonResult<std::string_view> json_grammar_skip_string(std::string_view in);

struct JsonParsedString {
  CowText text;  // borrowed body when the string had no escape, else the unescaped text
  std::string_view rest;
};
JsonResult<JsonParsedString> json_grammar_parse_string(std::string_view in);

struct JsonParsedNumber {
  JsonNumber number;
  std::string_view rest;
};
// Reads a JSON number (optional minus, integer part without leading zeros, optional fraction,
// optional exponent; no plus sign) and classifies it: a decimal when its coefficient, after
// applying the exponent, is below 2^96 with a scale of 0..28 (a zero coefficient is 0 whatever the
// exponent, unless it leaves a scale above 28), else an unsigned integer when the token is all
// digits and fits 128 bits, else the token's text.
JsonResult<JsonParsedNumber> json_grammar_parse_number(std::string_view in);
// The scanning twin: notes the number kind (when unset) and the exponent.
JsonResult<std::string_view> json_grammar_scan_number(JsonScanRecord& rec, std::string_view in);

// The scanning value step: the rest behind the value and its trailing whitespace.
JsonResult<std::string_view> json_grammar_scan_value(JsonScanRecord& rec, std::string_view in,
                                                     uint32_t depth);
// The scanning array and object steps, from the opening bracket; `depth` is the depth of their
// contents.
JsonResult<std::string_view> json_grammar_scan_array(JsonScanRecord& rec, std::string_view in,
                                                     uint32_t depth);
JsonResult<std::string_view> json_grammar_scan_object(JsonScanRecord& rec, std::string_view in,
                                                      uint32_t depth);

// The rest behind `expected` when the input starts with it (the ':' between a member name and
// its value); otherwise `Unexpected` with the byte found, or `End` for empty input. Never reads
// past the input.
inline JsonResult<std::string_view> json_grammar_expect_byte(std::string_view in, char expected) {
  if (in.empty()) return std::unexpected(JsonGrammarError::end());
  if (in[0] != expected) {
    return std::unexpected(JsonGrammarError::unexpected(static_cast<uint8_t>(in[0])));
  }
  return in.substr(1);
}

// Ok when the rest is empty, else `Unexpected` with its first byte.
inline JsonResult<void> json_expect_end(std::string_view rest) {
  if (rest.empty()) return {};
  return std::unexpected(JsonGrammarError::unexpected(static_cast<uint8_t>(rest[0])));
}

}  // namespace oskel::json
