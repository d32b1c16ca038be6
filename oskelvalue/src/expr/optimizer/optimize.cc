#include "oskel/value/expr/optimizer/optimize.h"

namespace oskel::expr {

Expression optimize_expression_tree(Expression tree) {
  tree = precompute_constant_datetimes(std::move(tree));
  tree = precompute_constant_structures(std::move(tree));
  tree = unroll_iterators(std::move(tree));
  tree = rewrite_case_insensitive_matches(std::move(tree));
  return reorder_and_or(std::move(tree));
}

Result<CompiledExpression, ExpressionError> optimize_expression(Expression tree) {
  return link_and_compile_optimized(optimize_expression_tree(std::move(tree)));
}

}  // namespace oskel::expr
