/*
 * Takes the text of a condition apart into a range of ids, a remaining condition and, for
 * definitions, a separate condition on the name and description. Both split functions parse the
 * text, flatten its top-level `and` into conjuncts and offer these to absorb_id_range_condition,
 * which narrows the range or keeps the conjunct as residual. The definition variant first sets
 * aside the conjuncts that mention its two variables. What remains in each group is joined with
 * `and` again, so the parts together still stand for the whole condition.
 */
#include "oskel/oskel/metric_series/conditions.h"

#include <string>
#include <utility>

#include "oskel/std/panic.h"
#include "oskel/value/expr/id_bound_probe.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/normalize.h"
#include "oskel/value/expr/parser.h"

namespace oskel::metric_series {

// Walks the tree with an explicit stack instead of recursion, so deep nesting does not use up the
// call stack. The walk ends at the first variable that passes `test`, and the visiting order is
// not the source order, so `test` should not depend on it. The stack holds pointers into `tree`,
// which must stay unchanged meanwhile. Node kinds without a branch here add nothing, so a new kind
// with children needs its own branch, or variables below it are missed.
bool any_variable(const expr::Expression& tree,
                  const std::function<bool(const expr::Variable&)>& test) {
  std::vector<const expr::Expression*> stack{&tree};
  bool found = false;
  while (!stack.empty() && !found) {
    const expr::Expression* e = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, expr::Variable>) {
            found = test(n);
          } else if constexpr (std::is_same_v<T, expr::Expression::Accessor>) {
            stack.push_back(&n.target);
          } else if constexpr (std::is_same_v<T, expr::Expression::Indexer>) {
            stack.push_back(&n.target);
            stack.push_back(&n.index);
          } else if constexpr (std::is_same_v<T, expr::Expression::Call>) {
            n.args.for_each([&](const expr::Expression& x) { stack.push_back(&x); });
          } else if constexpr (std::is_same_v<T, expr::Expression::Array>) {
            for (const expr::Expression& x : n.elements) stack.push_back(&x);
          } else if constexpr (std::is_same_v<T, expr::Expression::Object>) {
            for (const auto& entry : n.members) stack.push_back(&entry.second);
          } else if constexpr (std::is_same_v<T, expr::Expression::Lambda>) {
            stack.push_back(&n.body);
          } else if constexpr (std::is_same_v<T, expr::Expression::Block>) {
            for (const auto& binding : n.bindings) stack.push_back(&binding.second);
            stack.push_back(&n.body);
          } else if constexpr (std::is_same_v<T, expr::Expression::IfThenElse>) {
            stack.push_back(&n.condition);
            stack.push_back(&n.then_branch);
            stack.push_back(&n.else_branch);
          }
        },
        e->variant());
  }
  return found;
}

namespace {

using expr::CallTarget;
using expr::Expression;
using expr::Operator;

Result<Expression> parse_intermediate(std::string_view text) {
  auto parsed = expr::parse_expression(text);
  if (!parsed) return fail(parsed.error().to_error());
  return expr::into_intermediate(std::move(*parsed));
}

// Compares the form first; for forms other than Set the targets must be equal.
bool same_target(const CallTarget& a, const CallTarget& b) {
  if (a.form() != b.form()) return false;
  // Every set function matches a set-function target.
  if (a.form() == CallTarget::Form::Set) return true;
  return a == b;
}

// Whether any node of `tree` is one of the parameters `a` or `b`.
bool refers_to(const Expression& tree, std::uint64_t a, std::uint64_t b) {
  return any_variable(tree, [&](const expr::Variable& v) {
    return v.is_parameter() && (v.number() == a || v.number() == b);
  });
}

// Gives nothing for an empty list, so a caller may dereference the result only when it knows there
// is at least one conjunct.
std::optional<Expression> join_and(std::vector<Expression> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  return expr::balanced_binary_from_operands(std::move(conjuncts),
                                             CallTarget::symbolic(Operator::And));
}

}  // namespace

// Replaces nested calls of `target` by their operands, in source order: `a and (b and c)` gives a,
// b, c. Calls of other targets stay whole, with whatever lies inside them, so a tree whose root
// does not match comes back as a single element.
std::vector<Expression> flatten_calls(Expression tree, const CallTarget& target) {
  std::vector<Expression> out;
  std::vector<Expression> stack;
  stack.push_back(std::move(tree));
  while (!stack.empty()) {
    Expression top = std::move(stack.back());
    stack.pop_back();
    if (auto* call = top.get_if<Expression::Call>(); call && same_target(call->target, target)) {
      std::vector<Expression> operands = std::move(call->args).into_vector();
      // Pushed last to first, so the first operand is popped next.
      for (auto it = operands.rbegin(); it != operands.rend(); ++it) stack.push_back(std::move(*it));
      continue;
    }
    out.push_back(std::move(top));
  }
  return out;
}

// Narrows the range [start, end), where an unset side is open. Start can only rise and end can
// only fall, so the order of the conjuncts does not matter: from 10 and exactly 12 give start 12,
// end 13. Contradictory conjuncts, such as exactly 5 and exactly 9, leave start 9 above end 6,
// which callers must read as an empty range. A conjunct that yields a bound is not added to the
// residual.
void absorb_id_range_condition(std::optional<u128>& start, std::optional<u128>& end,
                               std::vector<Expression>& residual, Expression conjunct) {
  const std::optional<expr::IdBounds> bounds = expr::id_bound_probe(conjunct);
  if (!bounds || (!bounds->first && !bounds->second)) {
    residual.push_back(std::move(conjunct));
    return;
  }
  auto raise_start = [&](u128 v) { start = start ? std::max(*start, v) : v; };
  auto lower_end = [&](u128 v) { end = end ? std::min(*end, v) : v; };
  for (const std::optional<expr::IdBound>& bound : {bounds->first, bounds->second}) {
    if (!bound) continue;
    switch (bound->kind) {
      // A single id v becomes start v and end v + 1. For the largest id that sum would wrap to 0
      // and make the range empty.
      case expr::IdBound::Kind::Exact:
        raise_start(bound->value);
        // At the largest id the end stays as it is.
        if (bound->value != ~u128{0}) lower_end(bound->value + 1);
        break;
      case expr::IdBound::Kind::From:
        raise_start(bound->value);
        break;
      case expr::IdBound::Kind::To:
        lower_end(bound->value);
        break;
    }
  }
}

Result<SplitCondition> split_definition_condition(std::string_view text) {
  // Binds both variables around the text, so that they parse as parameters whose numbers can be
  // looked up in the tree.
  std::string wrapped = "let {$name: undefined(), $description: undefined()} in ";
  wrapped.append(text);
  Expression tree = OSKEL_TRY(parse_intermediate(wrapped));
  auto* block = tree.get_if<Expression::Block>();
  if (block == nullptr || block->bindings.size() != 2) {
    panic("internal error: entered unreachable code: block constructed two lines earlier");
  }
  // Taken from the bindings in the order the wrapper declares them: name first, then description.
  const std::uint64_t name = block->bindings[0].first.number();
  const std::uint64_t description = block->bindings[1].first.number();
  SplitCondition out;
  std::vector<Expression> residual;
  std::vector<Expression> definition;
  for (Expression& conjunct :
       flatten_calls(std::move(block->body), CallTarget::symbolic(Operator::And))) {
    // A conjunct goes over whole as soon as it mentions either variable, even if it also tests an
    // id inside an `or`; taking a bound from it would be wrong, as the other branch may hold.
    if (refers_to(conjunct, name, description)) {
      definition.push_back(std::move(conjunct));
    } else {
      absorb_id_range_condition(out.start, out.end, residual, std::move(conjunct));
    }
  }
  if (!definition.empty()) {
    // Moving the body out above left the bindings in place. Both are kept even if the conjuncts
    // use one, so the definition condition is a complete block of its own.
    std::vector<Expression::Binding> bindings = std::move(block->bindings);
    out.definition = Expression::block(std::move(bindings), *join_and(std::move(definition)));
  }
  // Unset when no conjunct is left over, meaning there is nothing more to test.
  out.residual = join_and(std::move(residual));
  return out;
}

// Has no name or description variables to bind, so the text is parsed as it stands and each
// conjunct ends up in the range or the residual.
Result<SplitCondition> split_search_condition(std::string_view text) {
  Expression tree = OSKEL_TRY(parse_intermediate(text));
  SplitCondition out;
  std::vector<Expression> residual;
  for (Expression& conjunct : flatten_calls(std::move(tree), CallTarget::symbolic(Operator::And))) {
    absorb_id_range_condition(out.start, out.end, residual, std::move(conjunct));
  }
  out.residual = join_and(std::move(residual));
  return out;
}

}  // namespace oskel::metric_series
