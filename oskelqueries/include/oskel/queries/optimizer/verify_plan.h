#pragma once

// The consistency check of an optimized plan level: at most one index argument on a read or
// delete, every column reference of a block below the width of the row it receives, and the
// blocks that pass their rows on keep (an unnest: add one to) the width. A violation is a plan
// the planner or a pass built wrongly, never a user error, and stops the program.

#include <cstdint>
#include <set>

#include "oskel/queries/plan/query_plan.h"

namespace oskel::queries {

// The number of columns the level's producer yields: a read's projection, a procedure's declared
// output columns, a nested level's output (its last block's width, or its own producer's when it
// has no blocks), and 0 for a delete or a level without a source.
uint64_t producer_width(const QueryPlan& level);

// The number of columns `block` hands on, from the fields it records.
uint64_t block_output_width(const Block& block);

// Adds to `out` the index of every column reference in the expressions of `block`, the nested
// group of a grouping included.
void block_column_refs(const Block& block, std::set<uint64_t>& out);

// Returns `level` unchanged when it is consistent; otherwise stops the program with a message
// naming the offending values. A nested level is not entered: the runner verifies it first.
QueryPlan verify_plan(QueryPlan level);

}  // namespace oskel::queries
