#pragma once

// The JSON form of expression trees, in which plans and cluster query fragments carry them.
// Every enumeration is written externally tagged: a variant with data as an object with exactly
// one member named after the variant, a variant without data as a bare string. Number constants
// travel as JSON strings holding their text. The text is compact (no whitespace).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oskel/json/pull_reader.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

inline constexpr ErrorDomain kExpressionJsonDomain{"expression json", ErrorCategory::kInternal};

// Appends the compact JSON form of `tree`.
void serialize_json(const Expression& tree, std::string& out);
std::string to_json(const Expression& tree);

// Where a reading error was found: 1-based line and column (in bytes).
struct JsonFormPosition {
  uint64_t line = 1;
  uint64_t column = 0;
};

// Trees read from the form are at most this high, a constant's nested arrays and objects
// counting as levels too; a higher one is refused ("recursion limit exceeded"), so that every
// later pass over a tree that came from a peer recurses no deeper than over one that was parsed.
// Every tree the parser admits stays below it after the optimizer's rewrites: the parser counts
// what the rewrites add above a call within kMaxTreeHeight, unrolling adds the logarithm of the
// copies it makes (which kUnrollBudget bounds), and a constant put in place of a parameter sits
// where the parameter was, with levels that were levels of the text.
inline constexpr uint32_t kJsonFormMaxTreeHeight = kMaxTreeHeight + 64;

// Arrays and objects open at once (tagged variant objects included) that a text may nest. A tree
// level takes at most three of them (a call: its object, its pair, its argument list; a `let`
// binding four, each also within the parse recursion), so every tree within
// kJsonFormMaxTreeHeight fits, inside the plan block that carries it too.
inline constexpr uint32_t kJsonFormMaxDepth = 4096;
static_assert(kJsonFormMaxDepth >= 3 * kJsonFormMaxTreeHeight + kMaxParseRecursion + 64);

// Reads expressions from JSON text, on the engine's pull reader (oskel/json/pull_reader.h).
// Errors are values of kExpressionJsonDomain whose message is the reader's sentence followed by
// " at line L column C" (the position is also the error's JsonFormPosition detail). Nesting of
// JSON arrays and objects is limited to kJsonFormMaxDepth levels and the tree's height to
// kJsonFormMaxTreeHeight ("recursion limit exceeded").
class ExpressionJsonReader {
 public:
  explicit ExpressionJsonReader(std::string_view text);

  // Reads one expression at the current position (after any whitespace).
  Result<Expression> read_expression();
  // Succeeds when only whitespace is left, else fails with "trailing characters".
  Result<void> expect_end();
  size_t position() const { return reader_.offset(); }

 private:
  json::JsonPullReader reader_;
};

// One expression and nothing after it but whitespace.
Result<Expression> deserialize_json(std::string_view text);

// For forms that embed expressions (plan blocks): one expression, or one constant in the form it
// has inside a `Constant` node ("Null", {"Num":"1"}, ...), read at the position of the caller's
// reader, whose depth limit then counts the levels inside it too. The reader should be made with
// `expression_json_options()`, so that its messages read as this form's.
json::JsonPullOptions expression_json_options();
json::JsonReadResult<Expression> read_expression(json::JsonPullReader& reader);
json::JsonReadResult<Constant> read_constant(json::JsonPullReader& reader);
void serialize_constant_json(const Constant& constant, std::string& out);

}  // namespace oskel::expr
