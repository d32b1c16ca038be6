#pragma once

// Splitting a metric series search condition before the search is planned: the conjuncts that
// compare the record id (or its timestamp) with a constant narrow the id range that is read at
// all; in a definition search the conjuncts over `$name` and `$description` become the
// definition condition; everything else stays the residual condition tested on every record.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/tree.h"

namespace oskel::metric_series {

// Whether any variable in `tree` passes `test` (the tree is walked without recursion).
bool any_variable(const expr::Expression& tree,
                  const std::function<bool(const expr::Variable&)>& test);

struct SplitCondition {
  std::optional<u128> start;  // inclusive
  std::optional<u128> end;    // exclusive
  std::optional<expr::Expression> residual;
  // A block binding `$name` and `$description` (each to `undefined()`) around the definition
  // conjuncts; definition searches only.
  std::optional<expr::Expression> definition;
};

// Parses `text` with `$name` and `$description` bound, and splits it into all four parts.
Result<SplitCondition> split_definition_condition(std::string_view text);
// Parses `text` and splits it into the id range and the residual condition.
Result<SplitCondition> split_search_condition(std::string_view text);

// Narrows [start, end) by one conjunct that compares the id with a constant; any other conjunct
// (or one that yields no bound) is appended to `residual`.
void absorb_id_range_condition(std::optional<u128>& start, std::optional<u128>& end,
                               std::vector<expr::Expression>& residual,
                               expr::Expression conjunct);

// The operands of nested calls of `target`, left to right, whatever the nesting's shape.
std::vector<expr::Expression> flatten_calls(expr::Expression tree, const expr::CallTarget& target);

}  // namespace oskel::metric_series
