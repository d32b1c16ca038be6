#pragma once

// The pass objects of the optimizer list that rewrite plans.

#include <optional>
#include <string_view>

#include "oskel/queries/optimizer/optimizer_pass.h"
#include "oskel/queries/plan/query_plan.h"

namespace oskel::queries {

// "simplify constants": every expression of the level, bottom-up, first with constant
// `kiv_datetime` texts computed, then with `make_id` of two constant whole numbers computed.
const OptimizerPass& simplify_constants_pass();

// "optimize expressions": the expression optimizer over every expression of the level.
const OptimizerPass& optimize_expressions_pass();

// "parallelize producer layer": a serial level reading a partition-aware source with a condition
// or without a scan direction becomes a serial level over a parallel level that holds the read
// alone. Inert when `serial` or `background` is set.
const OptimizerPass& parallelize_producer_layer_pass();

// "asynchronously compute the final result": the whole plan moves under a new serial root level
// without blocks, unless it must stay where it is (see the pass). Inert when `serial` is set.
const OptimizerPass& compute_final_result_async_pass();

// "parallelize reducer": a serial level reading a partition-aware source whose row-wise work ends
// in a reducer, a distinct or a grouping becomes a serial level that merges partial results over
// a parallel level that computes them per partition. Inert when `serial` or `background` is set.
const OptimizerPass& parallelize_reducer_pass();

// The three blocks a reducer, short-circuiting reducer, distinct or grouping splits into: the
// partial work of each partition, the final work over the merged partial rows and, when the
// merged values are not yet the block's own values, a transform (or grouping) that derives them.
// `key_count` grouping key columns come before the reduction columns of the rows produced.
struct ParallelSplit {
  Block partial;
  Block final;
  std::optional<Block> post;
};
ParallelSplit split_block_for_parallel(const Block& block, uint64_t key_count);

// "convert `id()`-derived ordering to producer scan direction": a sort on `id()` over a read of a
// source that scans in either direction becomes the read's direction (a limit stays as a limit
// block). A sort on `timestamp(id())` does so only when it has no further key.
const OptimizerPass& scan_direction_from_id_ordering_pass();

// "convert `kiv_id(id())` comparisons into `id()` comparisons", "convert `id()` comparisons to
// producer bounds" and "switch `last()` to `first()` with backwards scan direction".
const OptimizerPass& convert_kiv_id_comparisons_pass();
const OptimizerPass& id_comparisons_to_bounds_pass();
const OptimizerPass& switch_last_to_first_pass();

// Moves the conjuncts of `condition` that compare `id()` with a constant id into `bounds`, when
// both bounds are unbounded; an empty range when they contradict. Unchanged when none folds.
void extract_id_bounds(std::optional<Expression>& condition, IdBounds& bounds);

// "push filter down": every filter moves in front of the sorts without limit, distincts and
// reversals before it, and from the front of the level into the read's condition or the inner
// level's blocks (and on towards that level's producer).
const OptimizerPass& push_filter_down_pass();

// "convert empty grouping to distinct", "identify short-circuiting reducers", "collapse adjacent
// transforms" and "drop identity transforms": rewrites of the block list alone.
const OptimizerPass& empty_grouping_to_distinct_pass();
const OptimizerPass& short_circuiting_reducers_pass();
const OptimizerPass& collapse_adjacent_transforms_pass();
const OptimizerPass& drop_identity_transforms_pass();

// "copy limited sort to parallel layer", "propagate limit to parallel layer" and "compute parallel
// channel capacity": each partition stops at the rows the serial level will take, and the
// channel between the levels is sized to them.
const OptimizerPass& copy_limited_sort_pass();
const OptimizerPass& propagate_limit_pass();
const OptimizerPass& parallel_channel_capacity_pass();

// The number of columns a level yields: its last block's width, or its producer's.
uint64_t level_output_width(const QueryPlan& level);

// Replaces each call of `make_id` whose two arguments are number constants that make an id by a
// number constant whose text is the id in decimal; arguments that make no id (not whole, negative,
// 2^64 or more) leave the call as it is. Children are rewritten before their parent.
Expression precompute_constant_make_id(Expression tree);

}  // namespace oskel::queries
