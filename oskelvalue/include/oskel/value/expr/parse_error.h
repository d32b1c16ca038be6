#pragma once

// The one error type of tokenizing and parsing expressions and query statements.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "oskel/std/error.h"

namespace oskel::expr {

// The domain of parse errors converted into the engine's error value; the code is the
// `ParseError::Kind`.
inline constexpr ErrorDomain kParseErrorDomain{"expression parse", ErrorCategory::kSyntax};

struct UnexpectedChar {
  char32_t ch = 0;
  uint64_t pos = 0;  // character index
  std::vector<std::string> expected;
  friend bool operator==(const UnexpectedChar&, const UnexpectedChar&) = default;
};

struct UnterminatedString {
  uint64_t start = 0;  // character index of the opening quote
  friend bool operator==(const UnterminatedString&, const UnterminatedString&) = default;
};

struct UnexpectedEnd {
  std::vector<std::string> expected;
  friend bool operator==(const UnexpectedEnd&, const UnexpectedEnd&) = default;
};

struct UnexpectedToken {
  std::string description;  // a kind name, or a left-over token in its debug form
  uint64_t pos = 0;         // character index of the token
  uint64_t len = 0;         // byte length of the token's span
  std::vector<std::string> expected;
  friend bool operator==(const UnexpectedToken&, const UnexpectedToken&) = default;
};

struct MaximumDepth {
  friend bool operator==(const MaximumDepth&, const MaximumDepth&) = default;
};

class ParseError {
 public:
  enum class Kind : uint8_t {
    UnexpectedChar = 0,
    UnterminatedString = 1,
    UnexpectedEnd = 2,
    UnexpectedToken = 3,
    MaximumDepth = 4,
  };

  // Held flat (kind and fields), not as a variant: the variants differ in a few fields only.
  ParseError(UnexpectedChar e)  // NOLINT: implicit by design
      : kind_(Kind::UnexpectedChar), ch_(e.ch), pos_(e.pos), expected_(std::move(e.expected)) {}
  ParseError(UnterminatedString e) : kind_(Kind::UnterminatedString), pos_(e.start) {}  // NOLINT
  ParseError(UnexpectedEnd e)                                                           // NOLINT
      : kind_(Kind::UnexpectedEnd), expected_(std::move(e.expected)) {}
  ParseError(UnexpectedToken e)  // NOLINT
      : kind_(Kind::UnexpectedToken),
        pos_(e.pos),
        len_(e.len),
        description_(std::move(e.description)),
        expected_(std::move(e.expected)) {}
  ParseError(MaximumDepth) : kind_(Kind::MaximumDepth) {}  // NOLINT

  Kind kind() const { return kind_; }
  template <class T>
  bool is() const;
  // The variant's fields (the kind must match).
  UnexpectedChar unexpected_char() const { return {ch_, pos_, expected_}; }
  UnterminatedString unterminated_string() const { return {pos_}; }
  UnexpectedEnd unexpected_end() const { return {expected_}; }
  UnexpectedToken unexpected_token() const { return {description_, pos_, len_, expected_}; }

  // The expected list of the variants that have one, else null.
  std::vector<std::string>* expected();
  const std::vector<std::string>* expected() const;

  // The user-facing sentence, e.g. `unexpected end of input, expected ["RParen"]`.
  std::string message() const;
  // The diagnostic form, e.g. `UnexpectedToken { description: "RParen", pos: 3, len: 1,
  // expected: ["Identifier"] }`.
  std::string debug() const;

  // This error as an engine error value (domain kParseErrorDomain, code the kind, the message,

  Error to_error() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  Kind kind_;
  char32_t ch_ = 0;
  uint64_t pos_ = 0;  // pos, or start for UnterminatedString
  uint64_t len_ = 0;
  std::string description_;
  std::vector<std::string> expected_;
};

template <class T>
bool ParseError::is() const {
  if constexpr (std::is_same_v<T, UnexpectedChar>) return kind_ == Kind::UnexpectedChar;
  if constexpr (std::is_same_v<T, UnterminatedString>) return kind_ == Kind::UnterminatedString;
  if constexpr (std::is_same_v<T, UnexpectedEnd>) return kind_ == Kind::UnexpectedEnd;
  if constexpr (std::is_same_v<T, UnexpectedToken>) return kind_ == Kind::UnexpectedToken;
  if constexpr (std::is_same_v<T, MaximumDepth>) return kind_ == Kind::MaximumDepth;
  return false;
}

// `["Num", "end of input"]`.
std::string debug_list(const std::vector<std::string>& items);

// `'#'`, `'\n'`: a character in single-quoted debug form.
std::string debug_char(char32_t ch);

}  // namespace oskel::expr
