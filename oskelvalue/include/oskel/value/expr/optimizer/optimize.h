#pragma once

// The optimizer of the expression tree: five rewrites that move work depending only on constants
// out of the per-row path and order `and`/`or` operands by cost. They run before linking, on
// calls that still name their targets. Passes 3 and 4 define the answers of what they rewrite
// (some/every over constant arrays, the case-insensitive tests); every evaluation of a query or a
// predicate runs them, so the answers are the same everywhere. The other passes never change a
// value.

#include <cstdint>
#include <string>
#include <string_view>

#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/json/predicate.h"

namespace oskel::expr {

// Runs the five passes below, all of them and in this order. Never fails.
Expression optimize_expression_tree(Expression tree);

// The passes, then linking with the optimizer's environment and compiling (see
// link_and_compile_optimized): the program of a predicate.
Result<CompiledExpression, ExpressionError> optimize_expression(Expression tree);

// A stand-alone predicate program: how it reads the current document, the program, and the
// slots of its three fixed inputs (the optimizer's environment).
struct PreparedPredicate {
  // The ThisAccess summary: not needed (`this` never occurs), members (only as the direct target
  // of member accesses: the names numbered by first occurrence), or whole.
  value::PredicateRequirementBuilder this_access;
  CompiledExpression program;
  uint64_t id_slot = 0;
  uint64_t this_slot = 1;
  uint64_t now_slot = 2;
};

// The ThisAccess summary of `tree`, from a walk that visits each node before its children: a
// member access on `this` records its name; `this` anywhere else makes the access whole.
value::PredicateRequirementBuilder this_access_summary(const Expression& tree);

// The five passes, the summary of the rewritten tree, then linking and compiling as
// optimize_expression does; link and compile failures come back as their ExpressionError kinds.
Result<PreparedPredicate, ExpressionError> prepare_predicate(Expression tree);

// 1. kiv_datetime('text') becomes the number constant of the date-time; a text that is no
//    date-time is left as it is.
Expression precompute_constant_datetimes(Expression tree);

// 2. Array and object literals whose elements are all constants become one constant (inner
//    literals fold first); object members are kept ordered by name.
Expression precompute_constant_structures(Expression tree);

// 3. some(c, |x| body) and every(c, |x| body) over a constant, non-empty array c become chains
//    of `or` (some) and `and` (every) over the body with each element put in place of x, built
//    as a balanced tree; over one element, the body with the element in place of x. The chain
//    follows the operators' rules: only an exactly true body result counts as true, so a body
//    that gives no boolean makes `every` false, and a single element gives the body's value.
//    The copies of the body that one tree's unrolling makes are bounded by kUnrollBudget nodes;
//    a call past the bound is kept in a form that answers as its chain would.
inline constexpr uint64_t kUnrollBudget = uint64_t{1} << 20;
Expression unroll_iterators(Expression tree);

// 4. The case-insensitive text tests with a constant string pattern (eq_ci, ne_ci, contains_ci,
//    startswith_ci, endswith_ci, indexof_ci, lastindexof_ci, replace_ci) become calls of the
//    pattern intrinsics with a constant case-insensitive pattern that matches the text literally.
//    eq_ci(s, 'T') becomes coalesce(match(s, P), false) and ne_ci(s, 'T') its negation, so a
//    subject that is no string, or is missing, is unequal to the text: eq_ci gives false and
//    ne_ci true.
Expression rewrite_case_insensitive_matches(Expression tree);

// 5. Every chain of `and` (or of `or`) is flattened, its operands sorted by ascending weight
//    (ties keep their order) and rebuilt as a balanced tree, so that cheap tests run first.
Expression reorder_and_or(Expression tree);

// The cost estimate of pass 5: the sum of the weights of the nodes of the subtree.
uint64_t expression_weight(const Expression& tree);

// The text of a pattern that matches exactly `text`: every character that a regular expression
// would read as syntax is quoted.
std::string quote_pattern_text(std::string_view text);

}  // namespace oskel::expr
