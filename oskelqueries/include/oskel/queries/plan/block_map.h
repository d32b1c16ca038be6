#pragma once

// The one place that knows where the expressions of each plan block sit. Optimizer passes that
// rewrite expressions without changing a plan's shape (constant columns, simplification,
// re-linking) hand every block through `map_expressions` with their rewrite.
//
// The order in which the rewrite sees the expressions is part of the contract, because a
// rewrite may carry state (a counter, a substitution table):
//   Filter            condition
//   Transform         each column
//   Sort              each key's expression (directions kept)
//   Reducer           each reduction's arguments, reduction by reduction (operations kept)
//   Distinct          each `on` expression
//   Grouping          each key, then the nested group block, mapped the same way
//   WindowedGrouping  the windowed key, each other key, then the nested group block
//   WindowedSort      the windowed key, then each other key's expression
//   ShortCircuitingReducer  as Reducer
//   Unnest            the elements expression
//   GroupedLimit      each key, then each value
//   Limit, Reverse, Fill, WindowedFill, Memoize: nothing (fill values are constants)
// Every other field moves over unchanged; lists keep their length and order.

#include <concepts>
#include <utility>
#include <vector>

#include "oskel/queries/plan/plan_block.h"

namespace oskel::queries {

namespace detail {

template <class F>
void map_expression_list(std::vector<Expression>& list, F& rewrite) {
  for (Expression& e : list) e = rewrite(std::move(e));
}

template <class F>
void map_sort_keys(std::vector<SortKey>& keys, F& rewrite) {
  for (SortKey& k : keys) k.expression = rewrite(std::move(k.expression));
}

template <class F>
void map_reductions(std::vector<Reduction>& reductions, F& rewrite) {
  for (Reduction& r : reductions) map_expression_list(r.arguments, rewrite);
}

}  // namespace detail

// `rewrite` is called as `Expression rewrite(Expression)`; it cannot fail. Returns the block
// with every expression replaced by the rewrite's result, in the order above. Nested group
// blocks come back in a fresh allocation. A grouping nests its group only as deep as the plan
// was built (planning makes one level), so the walk into nested groups is a loop over the chain.
template <class F>
requires std::invocable<F&, Expression> &&
    std::same_as<std::invoke_result_t<F&, Expression>, Expression>
        Block map_expressions(Block block, F&& rewrite) {
  // The chain of grouping blocks from the outermost inwards; each link's own expressions are
  // mapped before the link below it, which keeps the parent-then-group order without recursion.
  Block* current = &block;
  while (true) {
    Block* next = nullptr;
    std::visit(
        [&](auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, FilterBlock>) {
            b.condition = rewrite(std::move(b.condition));
          } else if constexpr (std::is_same_v<T, TransformBlock>) {
            detail::map_expression_list(b.columns, rewrite);
          } else if constexpr (std::is_same_v<T, SortBlock>) {
            detail::map_sort_keys(b.key, rewrite);
          } else if constexpr (std::is_same_v<T, ReducerBlock> ||
                               std::is_same_v<T, ShortCircuitingReducerBlock>) {
            detail::map_reductions(b.reductions, rewrite);
          } else if constexpr (std::is_same_v<T, DistinctBlock>) {
            detail::map_expression_list(b.on, rewrite);
          } else if constexpr (std::is_same_v<T, GroupingBlock>) {
            detail::map_expression_list(b.key, rewrite);
            b.group = BlockBox(std::move(*b.group));  // fresh allocation, the old one released
            next = &*b.group;
          } else if constexpr (std::is_same_v<T, WindowedGroupingBlock>) {
            b.windowed_key = rewrite(std::move(b.windowed_key));
            detail::map_expression_list(b.other_key, rewrite);
            b.group = BlockBox(std::move(*b.group));
            next = &*b.group;
          } else if constexpr (std::is_same_v<T, WindowedSortBlock>) {
            b.windowed_key = rewrite(std::move(b.windowed_key));
            detail::map_sort_keys(b.other_key, rewrite);
          } else if constexpr (std::is_same_v<T, UnnestBlock>) {
            b.elements = rewrite(std::move(b.elements));
          } else if constexpr (std::is_same_v<T, GroupedLimitBlock>) {
            detail::map_expression_list(b.key, rewrite);
            detail::map_expression_list(b.value, rewrite);
          } else {
            // Limit, Reverse, Fill, WindowedFill, Memoize hold no expression.
            static_assert(std::is_same_v<T, LimitBlock> || std::is_same_v<T, ReverseBlock> ||
                          std::is_same_v<T, FillBlock> || std::is_same_v<T, WindowedFillBlock> ||
                          std::is_same_v<T, MemoizeBlock>);
          }
        },
        current->node);
    if (next == nullptr) break;
    current = next;
  }
  return block;
}

}  // namespace oskel::queries
