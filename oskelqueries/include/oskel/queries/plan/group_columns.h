#pragma once

// The rewrite that moves the select list, the ordering keys and the having clause of an
// aggregate query onto the grouping's output: the group keys first, then one column per
// aggregation, in order of first occurrence.

#include <variant>
#include <vector>

#include "oskel/queries/plan/plan_block.h"

namespace oskel::queries {

// `top(value, count)` (ascending) or the descending form that `bottom` became.
struct LimitedValues {
  Expression value;
  Expression count;
  SortDirection direction = SortDirection::Ascending;
  friend bool operator==(const LimitedValues&, const LimitedValues&) = default;
};

// One aggregation of the grouping output; entry j is output column (group key count + j).
using GroupEntry = std::variant<Reduction, LimitedValues>;

// Rewrites `expression`: each aggregate call becomes the column of its entry (an equal entry is
// reused, otherwise one is appended to `entries`) and is not descended into; any other node
// equivalent to a group key becomes that key's column. Called for each select item, each
// ordering key and the having clause, in that order, with one shared entry list.
// A `bottom` call, or `top` without exactly two arguments, stops the program: validation
// rejects both.
Expression process_group_cols(Expression expression, const std::vector<Expression>& group_keys,
                              std::vector<GroupEntry>& entries);

// The reductions of the entries in order; a limited-value entry stops the program (planning
// takes those out before it asks).
std::vector<Reduction> reductions_from_entries(std::vector<GroupEntry> entries);

}  // namespace oskel::queries
