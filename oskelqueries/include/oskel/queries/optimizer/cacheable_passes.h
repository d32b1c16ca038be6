#pragma once

// "detect cacheable time slicing" and "detect cacheable aggregation": a parallel level whose
// partial results depend only on a partition's records and on the level's own read and blocks
// gets a `Memoize` block at its end, so that the rows of a settled partition can be kept in the
// rowset cache under a computation key and replayed instead of recomputed.
//
// Both look from a serial level at the parallel level nested in it, and change nothing with
// `nocache`. Time slicing marks levels partitioned into time windows at least 50,000,000 wide;
// aggregation marks levels partitioned without constraint and merged in no order. The parallel
// level must read records, aggregate (blocks_are_cacheable_aggregation), and not read the clock.

#include <cstdint>
#include <deque>
#include <string>

#include "oskel/queries/optimizer/optimizer_pass.h"
#include "oskel/queries/plan/query_plan.h"

namespace oskel::queries {

// The narrowest time window whose partial results are cached.
inline constexpr uint64_t kMinCachedWindowWidth = 50'000'000;

// Whether `now()` occurs in the read's condition or projection or in any block expression.
bool level_uses_now(const QueryPlan& level);

// The canonical text of a parallel level: "[p{source,condition,projection,direction,bounds}"
// followed by "," and each block's text, then "]". The read's id bounds are part of it: the
// partition's cache key describes the stored data the partition covers, not the part of it the
// read asks for, so two reads with different bounds over one partition must differ here. So is
// a bookmark period (",bookmark N" after the bounds), which hands the blocks rows of records
// that do not match.
std::string memoize_computation_key(const std::deque<Block>& blocks, const ReadInput& read);

const OptimizerPass& detect_cacheable_time_slicing_pass();
const OptimizerPass& detect_cacheable_aggregation_pass();

}  // namespace oskel::queries
