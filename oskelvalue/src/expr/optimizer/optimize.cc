/*
 * Runs the optimizer passes in a fixed order and hands the result to the compiler. For predicates
 * it also records, from the optimized tree, which members of `this` are read, or that the whole
 * document is needed, and returns that record with the compiled program.
 */
#include "oskel/value/expr/optimizer/optimize.h"

namespace oskel::expr {

// The order matters. Date-times become constants first, so an array holding them can fold;
// unrolling needs such constant arrays; unrolling in turn puts constant texts into
// case-insensitive tests, which the next pass can then turn into patterns. Reordering comes last
// because it weighs the chains and calls the others produce.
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

namespace {

bool is_this(const Expression& e) {
  const Variable* v = e.get_if<Variable>();
  return v != nullptr && v->form() == Variable::Form::This;
}

// Pre-order; recurses once per tree level, which parsed trees bound.
void summarise_this(const Expression& node, value::PredicateRequirementBuilder& out) {
  switch (node.kind()) {
    case NodeKind::Constant: return;
    case NodeKind::Variable:
      if (is_this(node)) out.whole_document();
      return;
    case NodeKind::Accessor: {
      const auto& a = node.as<Expression::Accessor>();
      // Descending into the target here would reach the bare `this` and widen the requirement to
      // the whole document.
      if (is_this(a.target)) {
        out.member_of_this(a.name);  // the `this` below is not counted again
      } else {
        summarise_this(a.target, out);
      }
      return;
    }
    case NodeKind::Indexer: {
      const auto& x = node.as<Expression::Indexer>();
      summarise_this(x.target, out);
      summarise_this(x.index, out);
      return;
    }
    case NodeKind::Call:
      node.as<Expression::Call>().args.for_each(
          [&](const Expression& a) { summarise_this(a, out); });
      return;
    case NodeKind::Array:
      for (const Expression& e : node.as<Expression::Array>().elements) summarise_this(e, out);
      return;
    case NodeKind::Object:
      for (const auto& m : node.as<Expression::Object>().members) summarise_this(m.second, out);
      return;
    case NodeKind::Lambda: summarise_this(node.as<Expression::Lambda>().body, out); return;
    case NodeKind::Block: {
      const auto& b = node.as<Expression::Block>();
      for (const auto& binding : b.bindings) summarise_this(binding.second, out);
      summarise_this(b.body, out);
      return;
    }
    case NodeKind::IfThenElse: {
      const auto& x = node.as<Expression::IfThenElse>();
      summarise_this(x.condition, out);
      summarise_this(x.then_branch, out);
      summarise_this(x.else_branch, out);
      return;
    }
  }
}

}  // namespace

value::PredicateRequirementBuilder this_access_summary(const Expression& tree) {
  value::PredicateRequirementBuilder summary;
  summarise_this(tree, summary);
  return summary;
}

Result<PreparedPredicate, ExpressionError> prepare_predicate(Expression tree) {
  tree = optimize_expression_tree(std::move(tree));
  // Taken after optimizing, so it describes the tree that is compiled, and before the next line
  // moves that tree away.
  value::PredicateRequirementBuilder summary = this_access_summary(tree);
  auto program = link_and_compile_optimized(std::move(tree));
  // On a compile error the summary is dropped and only the error is returned.
  if (!program) return std::unexpected(std::move(program).error());
  return PreparedPredicate{std::move(summary), std::move(*program)};
}

}  // namespace oskel::expr
