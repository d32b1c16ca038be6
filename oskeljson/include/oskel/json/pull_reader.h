#pragma once

// The typed pull reader of the engine's own JSON forms: expression trees, plan blocks, cluster
// messages, replication manifests and checkpoints. The caller knows the shape it expects and asks
// for it piece by piece (an object and its members by name, an array and its elements, a string,
// an integer, a boolean, a tagged variant); the reader answers with the value or with an error
// value that says what it found and where ("expected `:` at line 3 column 14").
//
// Text. Strict JSON: whitespace is space, tab, line feed and carriage return; strings must be
// valid UTF-8 after unescaping, and their escapes are those of the grammar (grammar.h). Each
// request skips the whitespace in front of what it reads.
//
// Positions. An error names the byte at which its problem shows: the first byte of the value of
// the wrong type, the string whose escape is bad, the unknown tag, the bracket that opens one
// container too many, the byte where a separator was expected. At the end of the input that is
// the last byte; an empty input has line 1 column 0. Lines count from 1 and advance at each line
// feed. Columns count bytes from 1 at the start of the line, not characters: the text of a
// refused read need not be valid UTF-8 where it fails, and a byte column stays exact there. A
// character of several bytes therefore advances the column by its length in bytes.
//
// Depth. At most `max_depth` arrays and objects (the object of a tagged variant included) are
// open at once; opening one more fails with "recursion limit exceeded" at its bracket. The limit
// also bounds the recursion of `skip_value`.
//
// Tagged variants. A value of one of several named variants is written as an object with exactly
// one member named after the variant, whose value is the payload, or, for a variant without
// payload, as the bare name in a string: {"Constant":{"Num":"2"}}, "This". A variant without
// payload is also read from {"Tag":null}.
//
// Numbers. `expect_u64`, `expect_u128` and `expect_i64` take integers written without fraction
// or exponent; "-0" reads as 0. In messages, a number whose token is an integer with a magnitude
// below 2^64 is shown as "integer `-5`", any other as "floating point `1.5`" (its nearest double
// in shortest form).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oskel/json/cow_text.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::json {

inline constexpr ErrorDomain kJsonReadDomain{"json read", ErrorCategory::kInternal};

inline constexpr uint32_t kJsonPullDefaultMaxDepth = 127;

// The error kinds (also the error codes of `to_error`).
enum class JsonReadErrorKind : uint8_t {
  Syntax = 1,           // the text is not JSON: "expected value", "trailing comma", ...
  Eof = 2,              // the text ends inside a value: "EOF while parsing a list", ...
  UnknownVariant = 3,   // "unknown variant `X`, expected one of `A`, `B`, `C`"
  InvalidType = 4,      // "invalid type: string \"x\", expected u64"
  InvalidValue = 5,     // "invalid value: integer `-1`, expected u64"
  InvalidLength = 6,    // "invalid length 1, expected a pair with 2 elements"
  Trailing = 7,         // "trailing characters"
  RecursionLimit = 8,   // "recursion limit exceeded"
  MissingField = 9,     // "missing field `id`" (a record read by key lacks one)
  DuplicateField = 10,  // "duplicate field `id`" (a record read by key repeats one)
};

// Where an error shows: the byte offset, its 1-based line and its 1-based byte column.
struct JsonTextPosition {
  size_t offset = 0;
  uint64_t line = 1;
  uint64_t column = 0;
  friend bool operator==(const JsonTextPosition&, const JsonTextPosition&) = default;
};

// The position of byte `offset` of `text` (of its last byte when `offset` is at or past the end).
JsonTextPosition json_text_position(std::string_view text, size_t offset);

class JsonReadError {
 public:
  JsonReadError(JsonReadErrorKind kind, std::string sentence, JsonTextPosition position)
      : kind_(kind), sentence_(std::move(sentence)), position_(position) {}

  JsonReadErrorKind kind() const { return kind_; }
  // The sentence without its position, e.g. "expected `:`".
  const std::string& sentence() const { return sentence_; }
  const JsonTextPosition& position() const { return position_; }
  // "{sentence} at line L column C".
  std::string message() const;
  // The general error of `domain` (a form built on the reader may name its own): code = the
  // kind, message() as its text, the position as its detail.
  Error to_error(const ErrorDomain& domain = kJsonReadDomain) const;

  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;

 private:
  JsonReadErrorKind kind_;
  std::string sentence_;
  JsonTextPosition position_;
};

template <class T>
using JsonReadResult = std::expected<T, JsonReadError>;

enum class JsonValueKind : uint8_t { Null, Bool, Number, String, Array, Object };

// The head of a tagged variant: the index of its tag in the caller's list, and whether it came
// as a bare string (no payload follows) or as an object (its payload follows).
struct JsonVariantHead {
  size_t index = 0;
  bool bare = false;
};

struct JsonPullOptions {
  uint32_t max_depth = kJsonPullDefaultMaxDepth;
  // How a string found where another type was expected is shown in "invalid type" messages;
  // none shows it as a JSON string.
  void (*quote_found_string)(std::string& out, std::string_view text) = nullptr;
};

class JsonPullReader {
 public:
  explicit JsonPullReader(std::string_view text, JsonPullOptions options = {})
      : text_(text), options_(options) {}

  std::string_view text() const { return text_; }
  // The byte offset of the cursor.
  size_t offset() const { return pos_; }
  // Arrays and objects open at the cursor.
  uint32_t depth() const { return depth_; }

  // The kind of the next value (skipping whitespace; nothing is consumed).
  JsonReadResult<JsonValueKind> peek_kind();

  // Scalars. A value of another kind fails with "invalid type: {found}, expected {expected}" at
  // the value; the `expected` words are the caller's.
  JsonReadResult<void> expect_null(std::string_view expected = "unit");
  JsonReadResult<bool> expect_bool(std::string_view expected = "a boolean");
  JsonReadResult<std::string> expect_string(std::string_view expected = "a string");
  // A number within the type's range; another number fails with "invalid value" when it is an
  // integer shown as such, else with "invalid type".
  JsonReadResult<uint64_t> expect_u64(std::string_view expected = "u64");
  JsonReadResult<u128> expect_u128(std::string_view expected = "u128");
  JsonReadResult<int64_t> expect_i64(std::string_view expected = "i64");
  // The token of any number, for the caller's own conversion (decimals).
  JsonReadResult<std::string_view> expect_number_text(std::string_view expected = "a number");

  // Objects: expect_object_begin, then next_member until it gives none (the closing brace, which
  // it consumes); the value of each member is read before asking for the next.
  JsonReadResult<void> expect_object_begin(std::string_view expected = "a map");
  JsonReadResult<std::optional<std::string>> next_member();
  // next_member, with the name as a view of the text where it has no escape (owned only where
  // one had to be resolved): a record read by name copies nothing. The view lives as long as
  // the text; the errors are next_member's.
  JsonReadResult<std::optional<CowText>> next_member_text();

  // Arrays: expect_array_begin, then next_element until it gives false (the closing bracket,
  // which it consumes); each element is read before asking for the next.
  JsonReadResult<void> expect_array_begin(std::string_view expected = "a sequence");
  JsonReadResult<bool> next_element();
  // Fixed-length arrays: expect_element(i, count, expected) before element i fails with
  // "invalid length i, expected {expected} with {count} elements" when the array closes early;
  // expect_array_end after the last fails with "trailing characters" when more elements follow.
  JsonReadResult<void> expect_element(size_t index, size_t count, std::string_view expected);
  JsonReadResult<void> expect_array_end();

  // Tagged variants: begin_variant reads the tag, which must be one of `tags`; then, for a
  // variant with payload, expect_payload and the payload's value, for one without,
  // expect_unit_payload; end_variant closes the object form.
  JsonReadResult<JsonVariantHead> begin_variant(std::span<const std::string_view> tags);
  // Fails with "invalid type: unit variant, expected {expected}" when the tag came bare.
  JsonReadResult<void> expect_payload(const JsonVariantHead& head, std::string_view expected);
  // Nothing for a bare tag, a null payload for the object form.
  JsonReadResult<void> expect_unit_payload(const JsonVariantHead& head);
  JsonReadResult<void> end_variant(const JsonVariantHead& head);
  // A variant without payload, in one step: the index of its tag.
  JsonReadResult<size_t> read_unit_variant(std::span<const std::string_view> tags);

  // Passes over the next value, whatever it is (checked as strictly as if it were read).
  JsonReadResult<void> skip_value();

  // Succeeds when only whitespace is left, else fails with "trailing characters".
  JsonReadResult<void> expect_end();

  // An error of the caller's own at byte `offset` (an unknown field, a value out of range).
  JsonReadError error_at(size_t offset, JsonReadErrorKind kind, std::string sentence) const;

 private:
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\t' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  JsonReadError fail(JsonReadErrorKind kind, std::string sentence) const {
    return error_at(pos_, kind, std::move(sentence));
  }
  JsonReadError eof_value() const;
  JsonReadError invalid_type(std::string_view expected);
  JsonReadResult<std::string> describe_found();
  JsonReadResult<void> enter();
  JsonReadResult<void> literal(std::string_view word);
  JsonReadResult<std::string> string_token();
  JsonReadResult<CowText> string_text();
  struct Number;
  JsonReadResult<Number> number_token();
  template <class T>
  JsonReadResult<T> expect_integer(std::string_view expected);
  JsonReadResult<size_t> tag(std::span<const std::string_view> tags);
  JsonReadResult<void> separator();

  std::string_view text_;
  JsonPullOptions options_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  // Set by a container's opening and cleared by its first element or member: the next one needs
  // no separator in front. A closing bracket clears it, as its container was an element of the
  // enclosing one.
  bool fresh_ = false;
};

}  // namespace oskel::json
