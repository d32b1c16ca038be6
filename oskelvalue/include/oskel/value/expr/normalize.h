#pragma once

// Post-parse normalisation: every chain of `and` and of `or` becomes a balanced tree over the
// same operands in the same order; nothing else changes.

#include <vector>

#include "oskel/value/expr/tree.h"

namespace oskel::expr {

ParsedExpression normalize_parsed(ParsedExpression tree);

// Joins the operands, in order, into a balanced tree of two-argument calls of `target`: one
// operand is returned as it is; for n >= 2 the first n/2 (rounded down) form the left part. Each
// built call holds its own copy of the target. Stops the program on an empty list.
ParsedExpression balanced_binary_from_operands(std::vector<ParsedExpression> operands,
                                               const ParsedCallTarget& target);
Expression balanced_binary_from_operands(std::vector<Expression> operands,
                                         const CallTarget& target);

}  // namespace oskel::expr
