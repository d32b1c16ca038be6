#pragma once

// The conversion of a parsed tree (normalised, parameters numbered) into the expression tree:
// intrinsic variables (this(), id(), now()), col(n), aggregations and unnest are resolved,
// parameters keep only their numbers, count(*) gets the argument true, percentile(x, p) gets the
// third argument 1, negated number constants are folded and x['name'] becomes x.name.

#include <cstdint>
#include <optional>
#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/value/value/decimal.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/expr/tree.h"

namespace oskel::expr {

// An expression the conversion refuses: the expression's mistake.
inline constexpr ErrorDomain kIntermediateDomain{"expression conversion",
                                                 ErrorCategory::kInvalidInput};

enum class IntermediateErrorCode : int { ColumnArgument, ColumnIndex };

class IntermediateError : public TableError<IntermediateError> {
 public:
  using Kind = IntermediateErrorCode;
  static constexpr const ErrorDomain& kDomain = kIntermediateDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ColumnArgument", "the `col()` function requires a single integer argument"},
      {"ColumnIndex", "column indexers must be unsigned integers"},
  };
  static Error of(Kind kind) { return IntermediateError(kind).to_error(); }

 private:
  friend TableError;
  using TableError::TableError;
};

// Consumes the parsed tree. A failure is an error of kIntermediateDomain with one of the two
// messages above; no part of the tree is returned then.
Result<Expression> into_intermediate(ParsedExpression tree);

// The call target of a function name: an aggregation, unnest, or the name itself.
CallTarget call_from_parsed(ParsedCallTarget target);

// The post-order hook folding -(number constant) into the constant, for decimal numbers.
struct FoldNegatedNumber {
  Expression post_visit(Expression node, const NoScope*);
};

// The two finishing rewrites of the conversion, in order: the negated-number fold, then string
// indexes to member accesses.
Expression rewrite_intermediate(Expression tree);

// The value of a whole, non-negative decimal below 2^64.
std::optional<uint64_t> decimal_to_u64(const value::Decimal& d);

}  // namespace oskel::expr
