#pragma once

// Small operations on plan expressions and block queues that optimizer passes and the metric
// series planner share.

#include <deque>
#include <string>
#include <vector>

#include "oskel/queries/plan/plan_block.h"

namespace oskel::queries {

// The member names of a chain of member accesses ending at `this()`, the member applied
// directly to `this()` first; `this()` alone gives an empty path. Any other expression stops the
// program with "expr must be an accessor path from `this()`".
std::vector<std::string> accessor_path_from_this(Expression expression);

// `coalesce(this().@m, this().@mt)`: a message's text member, or its template when it has none.
Expression message_expression();

// True when the queue holds an aggregation (Reducer, Grouping, WindowedGrouping,
// ShortCircuitingReducer) and no block that fills gaps or caches (Fill, WindowedFill, Memoize).
bool blocks_are_cacheable_aggregation(const std::deque<Block>& blocks);

// One text per group key, in order: the key's text form, except that
// `interval(origin, width, timestamp(id()))` with whole numbers (width not 0) is written with its
// origin reduced modulo the width, so keys whose origins differ by whole widths share a text.
std::vector<std::string> group_key_texts(const std::vector<Expression>& keys);

}  // namespace oskel::queries
