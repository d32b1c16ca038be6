#pragma once

// Pieces of the predicate index expression parser: the character cursor, the hexadecimal term and
// the end check. Positions count characters from 0; no white space is skipped anywhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "oskel/std/error.h"
#include "oskel/value/value/decimal.h"

namespace oskel::value {

struct IndexExpressionCursor {
  std::string_view text;
  size_t pos = 0;        // current byte position
  size_t end = 0;        // end byte position
  size_t consumed = 0;   // characters consumed so far

  static IndexExpressionCursor over(std::string_view t) { return {t, 0, t.size(), 0}; }
};

struct IndexExpressionError {
  enum class Kind : uint8_t { EndOfInput, UnexpectedChar, InvalidNumber };
  enum class NumberKind : uint8_t { Empty, InvalidDigit, Overflow };
  Kind kind = Kind::EndOfInput;
  char32_t character = 0;  // UnexpectedChar
  NumberKind number = NumberKind::Empty;  // InvalidNumber
  size_t position = 0;

  // "unexpected end of input", "unexpected `{c}` at position {p}",
  // "invalid identifier at position {p}".
  std::string message() const;
};

template <class T>
using IndexExpressionResult = std::expected<T, IndexExpressionError>;

// Decodes one UTF-8 character (an ill-formed byte reads as U+FFFD), advances and counts it.
IndexExpressionResult<char32_t> index_expression_next_char(IndexExpressionCursor& cursor);

struct HexTerm {
  u128 value;
  IndexExpressionCursor rest;  // after the last digit
};
IndexExpressionResult<HexTerm> index_expression_hex_term(IndexExpressionCursor cursor);
IndexExpressionResult<IndexExpressionCursor> index_expression_expect_end(
    IndexExpressionCursor cursor);

}  // namespace oskel::value
