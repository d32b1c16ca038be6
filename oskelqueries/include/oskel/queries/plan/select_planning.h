#pragma once

// Initial planning of a validated select: a read of one named source (or no source) and the
// queue of blocks that turn its rows into the result. Planning peels clauses off a working copy
// of the statement (the remainder): each step emits blocks and rewrites what is left so that it
// reads the columns those blocks produce, until the remainder is an identity projection.

#include <cstdint>
#include <optional>
#include <vector>

#include "oskel/queries/plan/intermediate_plan.h"
#include "oskel/queries/plan/query_plan.h"

namespace oskel::queries {

// Plans `statement`, which validation accepted. Broken invariants (which validation rules out)
// stop the program with fixed messages.
QueryPlan initial_select_planning(IntermediateSelectStatement statement);

// The position of `expression` in `columns`: the first equivalent one, else it is appended.
uint64_t intern_column(std::vector<Expression>& columns, Expression expression);

// The count of a `top`/`bottom`: a number constant holding a whole number that fits 64 bits
// (2 and 2.0 alike). Validation refuses every other count with this same reading.
std::optional<uint64_t> constant_count(const Expression& expression);

}  // namespace oskel::queries
