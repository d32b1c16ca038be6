#pragma once

// Whether two expressions are the same expression, as the query planner asks when it merges or
// reuses computations.

#include "oskel/value/expr/tree.h"

namespace oskel::expr {

// True when the two trees are the same expression: each is copied into its comparison form
// (parameters numbered in order of first appearance, so trees that differ only in the numbers
// their lambda and `let` parameters were given compare alike) and the copies are compared
// structurally: the same node kinds in the same shape, the same names, targets and constants.
// The inputs are left unchanged.
bool expressions_equivalent(const Expression& a, const Expression& b);

}  // namespace oskel::expr
