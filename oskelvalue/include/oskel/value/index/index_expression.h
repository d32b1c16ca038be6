#pragma once

// Index expressions: 128-bit index ids in hexadecimal combined with | (union) and & (intersect)
// and grouped with parentheses, e.g. 1f&(a0|b7), read character by character with no white
// space anywhere. Positions in errors count characters from 0.
//
// Grammar: expression = conjunction ("|" conjunction)*; conjunction = primary ("&" primary)*;
// primary = id | "(" expression ")". A primary is tried as an id first and, when it holds no
// digit, as a parenthesised expression at the same place. A run of digits too long for 128 bits
// fails the whole read with "invalid identifier at position {}" at its first digit. Otherwise an
// operator whose operand cannot be read is left unread, so the final check that the whole text
// was read reports that operator.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/value/decimal.h"

namespace oskel::value {

// The failure of converting a run of digits into an integer.
inline constexpr ErrorDomain kIntegerParseDomain{"integer parse", ErrorCategory::kInternal};

class IntegerParseError : public TableError<IntegerParseError> {
 public:
  enum class Kind : int { Empty, InvalidDigit, PosOverflow };
  static constexpr const ErrorDomain& kDomain = kIntegerParseDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Empty", "cannot parse integer from empty string", {}},
      {"InvalidDigit", "invalid digit found in string", {}},
      {"PosOverflow", "number too large to fit in target type", {}},
  };
  static IntegerParseError make(Kind kind) { return IntegerParseError(kind); }

 private:
  using TableError::TableError;
  friend TableError;
};

// The error of reading an index expression. Its category is syntax, so an error chain whose
// innermost cause is one is reported as a syntax error. An `InvalidId` has its integer-parse
// error as its cause.
inline constexpr ErrorDomain kIndexExpressionDomain{"index expression", ErrorCategory::kSyntax};

class IndexExpressionError : public TableError<IndexExpressionError> {
 public:
  enum class Kind : int { End, Unexpected, InvalidId };
  static constexpr const ErrorDomain& kDomain = kIndexExpressionDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"End", "unexpected end of input", {}},
      {"Unexpected", "unexpected `{ch}` at position {pos}", {"ch", "pos"}},
      {"InvalidId", "invalid identifier at position {pos}", {"pos", "cause"}},
  };

  static IndexExpressionError end() { return IndexExpressionError(Kind::End); }
  static IndexExpressionError unexpected(char32_t ch, uint64_t pos) {
    return IndexExpressionError(Kind::Unexpected, {ErrorChar{ch}, pos});
  }
  static IndexExpressionError invalid_id(uint64_t pos, IntegerParseError cause) {
    Error chained = cause.to_error();
    return IndexExpressionError(Kind::InvalidId, {pos, std::move(cause)}, std::move(chained));
  }

  // The unexpected character (Unexpected), else 0.
  char32_t character() const {
    return kind() == Kind::Unexpected ? value_or<ErrorChar>(0).ch : char32_t{0};
  }
  // The position (Unexpected, InvalidId), else 0.
  uint64_t position() const { return value_or<uint64_t>(kind() == Kind::Unexpected ? 1 : 0); }

 private:
  using TableError::TableError;
  friend TableError;
};

template <class T>
using IndexExpressionResult = std::expected<T, IndexExpressionError>;

struct IndexExpressionCursor {
  std::string_view text;
  size_t pos = 0;       // current byte position
  size_t end = 0;       // end byte position
  size_t consumed = 0;  // characters consumed so far

  static IndexExpressionCursor over(std::string_view t) { return {t, 0, t.size(), 0}; }
};

// Decodes one UTF-8 character (an ill-formed byte reads as U+FFFD), advances and counts it.
IndexExpressionResult<char32_t> index_expression_next_char(IndexExpressionCursor& cursor);

struct HexTerm {
  u128 value;
  IndexExpressionCursor rest;  // after the last digit
};
IndexExpressionResult<HexTerm> index_expression_hex_term(IndexExpressionCursor cursor);
IndexExpressionResult<IndexExpressionCursor> index_expression_expect_end(
    IndexExpressionCursor cursor);

// A read index expression: a declared index's id, or the union or intersection of two.
struct IndexExpression {
  enum class Kind : uint8_t { Index = 0, Union = 1, Intersect = 2 };
  Kind kind = Kind::Index;
  u128 id = 0;                             // Index
  std::unique_ptr<IndexExpression> left;   // Union, Intersect
  std::unique_ptr<IndexExpression> right;  // Union, Intersect

  IndexExpression() = default;
  IndexExpression(IndexExpression&&) noexcept = default;
  IndexExpression& operator=(IndexExpression&&) noexcept = default;
  // Releases the children without recursion: a chain of a million operators is a valid text.
  ~IndexExpression();

  static IndexExpression index(u128 id);
  static IndexExpression join(Kind kind, IndexExpression left, IndexExpression right);

  // "1f", "(1f | a0)", "(1f & a0)".
  std::string to_text() const;
};

// The expression of `text`; none for an empty text.
IndexExpressionResult<std::optional<IndexExpression>> read_index_expression(std::string_view text);

// Why the `index` fragment of a predicate was refused: a text the reader refused is a syntax
// error carrying the reader's sentence (the reader's error itself is not kept); an empty text is
// refused as the planner refuses it, as invalid input.
ErrorCategory predicate_index_error_category(int code);
inline constexpr ErrorDomain kPredicateIndexDomain{"predicate index",
                                                   &predicate_index_error_category};

class PredicateIndexError : public TableError<PredicateIndexError> {
 public:
  enum class Kind : int { Unreadable, Empty };
  static constexpr const ErrorDomain& kDomain = kPredicateIndexDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"Unreadable", "could not parse a predicate index expression: {reason}", {"reason"}},
      {"Empty", "failed to parse predicate index expression"},
  };
  static PredicateIndexError unreadable(std::string reason) {
    return {Kind::Unreadable, {std::move(reason)}};
  }
  static PredicateIndexError empty() { return PredicateIndexError(Kind::Empty); }

 private:
  using TableError::TableError;
  friend TableError;
};

// The `index` fragment of a predicate: the expression of `text`, or a PredicateIndexError
// "could not parse a predicate index expression: <the reader's text>", or "failed to parse
// predicate index expression" for an empty text.
Result<IndexExpression> predicate_index_expression(std::string_view text);

}  // namespace oskel::value
