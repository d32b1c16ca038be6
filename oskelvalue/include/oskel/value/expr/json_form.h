#pragma once

// The JSON form of expression trees, in which plans and cluster query fragments carry them.
// Every enumeration is written externally tagged: a variant with data as an object with exactly
// one member named after the variant, a variant without data as a bare string. Number constants
// travel as JSON strings holding their text. The text is compact (no whitespace).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oskel/std/error.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

inline constexpr ErrorDomain kExpressionJsonDomain{"expression json"};

// Appends the compact JSON form of `tree`.
void serialize_json(const Expression& tree, std::string& out);
std::string to_json(const Expression& tree);

// Where a reading error was found: 1-based line and column (in bytes).
struct JsonFormPosition {
  uint64_t line = 1;
  uint64_t column = 0;
};

// Reads expressions from JSON text. Errors are values of kExpressionJsonDomain whose message is
// the reader's sentence followed by " at line L column C" (the position is also the error's
// JsonFormPosition detail). Nesting of JSON arrays and objects is limited to 127 levels
// ("recursion limit exceeded").
class ExpressionJsonReader {
 public:
  explicit ExpressionJsonReader(std::string_view text) : text_(text) {}

  // Reads one expression at the current position (after any whitespace).
  Result<Expression> read_expression();
  // Succeeds when only whitespace is left, else fails with "trailing characters".
  Result<void> expect_end();
  size_t position() const { return pos_; }

 private:
  friend struct JsonFormReaderAccess;
  std::string_view text_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
};

// One expression and nothing after it but whitespace.
Result<Expression> deserialize_json(std::string_view text);

}  // namespace oskel::expr
