#pragma once

// The expression walk of a whole plan level, for passes that rewrite expressions without
// changing the plan's shape.

#include <concepts>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/queries/plan/block_map.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/std/panic.h"
#include "oskel/std/u128.h"

namespace oskel::queries {

// The value of a number constant that is exactly a whole number from 0 to 2^128 - 1, or none.
std::optional<u128> constant_whole_number(const Expression& e);

// Replaces, top-down, every `col(n)` by a copy of `columns[n]`; a replaced node is not searched
// further. A reference past the end of `columns` is left as it is.
Expression substitute_columns(Expression tree, const std::vector<Expression>& columns);

// `col(0)`, ..., `col(n - 1)`.
std::vector<Expression> column_references(uint64_t n);

// The operands of a tree of `and` calls, in order; any other expression is its one operand.
std::vector<Expression> conjuncts(Expression condition);

// Rewrites every expression of `level` with `rewrite` (`Expression rewrite(Expression)`): the
// levels nested under it first, innermost first, then for each level the read's condition and
// projection, the delete's condition or the procedure's arguments, then every block in order
// (see block_map.h for the order inside a block). Every other field is kept. Never fails.
template <class F>
requires std::invocable<F&, Expression> &&
    std::same_as<std::invoke_result_t<F&, Expression>, Expression>
        QueryPlan map_plan_expressions(QueryPlan level, F&& rewrite) {
  // The chain of levels, outermost first; nested plans are a handful of levels deep.
  std::vector<QueryPlan*> chain{&level};
  while (auto* layer = std::get_if<LayerInput>(&chain.back()->input)) {
    if (!layer->plan) panic("a nested plan level without its plan");
    chain.push_back(layer->plan.get());
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    QueryPlan& p = **it;
    std::visit(
        [&](auto& in) {
          using T = std::decay_t<decltype(in)>;
          if constexpr (std::is_same_v<T, ReadInput>) {
            if (in.condition) in.condition = rewrite(std::move(*in.condition));
            for (Expression& e : in.projection) e = rewrite(std::move(e));
          } else if constexpr (std::is_same_v<T, DeleteInput>) {
            if (in.condition) in.condition = rewrite(std::move(*in.condition));
          } else if constexpr (std::is_same_v<T, ExecInput>) {
            for (Expression& e : in.arguments) e = rewrite(std::move(e));
          }
        },
        p.input);
    for (Block& b : p.blocks) b = map_expressions(std::move(b), rewrite);
  }
  return level;
}

}  // namespace oskel::queries
