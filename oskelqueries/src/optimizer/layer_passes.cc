// The two passes that change the levels of a plan: "parallelize producer layer" splits a read of a
// partition-aware source into a parallel level of its own, and "asynchronously compute the final
// result" puts the work under a root level that computes the final result apart from it.

#include <utility>

#include "oskel/queries/optimizer/passes.h"
#include "oskel/queries/optimizer/source_metadata.h"
#include "oskel/queries/optimizer/verify_plan.h"

namespace oskel::queries {

namespace {

class ParallelizeProducerLayer final : public OptimizerPass {
 public:
  std::string_view name() const override { return "parallelize producer layer"; }

  QueryPlan rewrite_with_options(QueryPlan level, runtime::Namespace& ns,
                                 const OptimizerOptions& options) const override {
    // A level that has a placement already runs in parallel and must not be split again.
    if (options.serial || options.background || level.placement) return level;
    auto* read = std::get_if<ReadInput>(&level.input);
    if (read == nullptr) return level;
    // Only a read with a condition, or one in no particular order, is split.
    if (!read->condition && read->scan_direction) return level;
    if (!source_is_partition_aware(ns, read->source)) return level;

    Placement send;
    // An ordered read is cut into ranges along its scan direction and merged sequentially, so the
    // outer level still sees rows in that order. Without a direction there is no order to keep,
    // and the merge mode stays at its default.
    if (read->scan_direction) {
      send.partitioning = IncrementalPartitioning{*read->scan_direction};
      send.merge_mode = Placement::kSequentialMerge;
    } else {
      send.partitioning = UnconstrainedPartitioning{};
    }
    QueryPlan inner;
    // `read` points into level.input, so its contents must be moved out before level.input is
    // replaced below; after that the pointer is dangling.
    inner.input = std::move(*read);
    inner.placement = std::move(send);
    level.input = LayerInput(std::move(inner));
    return level;  // the outer level keeps every block and stays serial
  }
};

// Works through rewrite_root, so it wraps the whole plan once rather than each level. The new root
// has no blocks and hands on the rows of the old one.
class ComputeFinalResultAsync final : public OptimizerPass {
 public:
  std::string_view name() const override { return "asynchronously compute the final result"; }

  QueryPlan rewrite_root(QueryPlan plan, runtime::Namespace& ns,
                         const OptimizerOptions& options) const override {
    if (options.serial) return plan;
    if (const auto* read = std::get_if<ReadInput>(&plan.input)) {
      if (source_requires_immediate(ns, read->source)) return plan;
    } else if (const auto* del = std::get_if<DeleteInput>(&plan.input)) {
      if (source_requires_immediate(ns, del->source)) return plan;
    } else if (std::holds_alternative<ExecInput>(plan.input) ||
               std::holds_alternative<NoSourceInput>(plan.input)) {
      return plan;
    } else if (plan.blocks.empty()) {
      return plan;  // a nested level with nothing left to compute above it
    }
    // In the background the two splitting passes do nothing, so a read of a partition-aware source
    // arrives here without a placement and gets a default one. Its capacity may still be filled in
    // by the capacity pass that follows in OPTIMIZER_PASSES.
    if (options.background && !plan.placement) {
      if (const auto* read = std::get_if<ReadInput>(&plan.input);
          read != nullptr && source_is_partition_aware(ns, read->source)) {
        plan.placement = Placement{};  // no partition, unordered, no capacity
      }
    }
    QueryPlan root;
    root.input = LayerInput(std::move(plan));
    return root;
  }
};

// The parallel level nested in a serial `level`, or none.
QueryPlan* parallel_inner(QueryPlan& level) {
  if (level.placement) return nullptr;
  auto* layer = std::get_if<LayerInput>(&level.input);
  if (layer == nullptr || !layer->plan->placement) return nullptr;
  // The pointer borrows from `level`, so edits through it change `level` in place; it is valid
  // only until level.input is replaced or moved.
  return layer->plan.get();
}

// Looks at the last block alone: a limit followed by a transform does not count, nor does a sort
// without a limit.
bool ends_in_limit(const QueryPlan& level) {
  if (level.blocks.empty()) return false;
  const Block& b = level.blocks.back();
  if (const auto* s = std::get_if<SortBlock>(&b.node)) return s->limit.has_value();
  if (const auto* s = std::get_if<WindowedSortBlock>(&b.node)) return s->limit.has_value();
  return b.is<LimitBlock>();
}

// Reduces what the partitions send: with a limit of 10 and 4 partitions, at most 40 rows reach the
// serial sort. Only the first serial block qualifies, because its input is exactly the inner
// level's output and its column numbers mean the same there.
class CopyLimitedSort final : public OptimizerPass {
 public:
  std::string_view name() const override { return "copy limited sort to parallel layer"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    QueryPlan* inner = parallel_inner(level);
    if (inner == nullptr || level.blocks.empty()) return level;
    const auto* sort = std::get_if<SortBlock>(&level.blocks.front().node);
    if (sort == nullptr || !sort->limit) return level;
    // An inner level that already ends in a sort or limit is left alone, which also keeps a
    // repeated run from appending a second copy.
    if (!inner->blocks.empty() &&
        (inner->blocks.back().is<SortBlock>() || inner->blocks.back().is<LimitBlock>())) {
      return level;
    }
    inner->blocks.push_back(
        *sort);  // each partition keeps its top rows; the serial sort merges them
    return level;
  }
};

// Copies a serial limit into the parallel level and keeps the original, since each partition may
// deliver the full count: 3 partitions under a limit of 5 can send 15 rows, which the serial limit
// cuts to 5.
class PropagateLimit final : public OptimizerPass {
 public:
  std::string_view name() const override { return "propagate limit to parallel layer"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    QueryPlan* inner = parallel_inner(level);
    if (inner == nullptr || inner->placement->channel_capacity || ends_in_limit(*inner))
      return level;
    // Only transforms may stand between the layer and the limit. A filter ends the search, because
    // the 5 rows a partition kept might all be rejected by it while later ones would have passed.
    for (const Block& b : level.blocks) {
      if (b.is<TransformBlock>()) continue;
      if (const auto* limit = std::get_if<LimitBlock>(&b.node)) {
        // The width is that of the inner level before this block is added, not of the serial
        // level, whose transforms may have changed the number of columns.
        inner->blocks.push_back(LimitBlock{level_output_width(*inner), limit->limit});
      }
      break;
    }
    return level;
  }
};

class ParallelChannelCapacity final : public OptimizerPass {
 public:
  std::string_view name() const override { return "compute parallel channel capacity"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    // A capacity that is already set is kept, so the second run in OPTIMIZER_PASSES fills in only
    // placements that still lack one.
    if (!level.placement || level.placement->channel_capacity || level.blocks.empty()) return level;
    const Block& last = level.blocks.back();
    std::optional<uint64_t> capacity;
    // The block has one type, so at most one of these tests applies. A sort limited to 10 gives
    // 10, an unlimited sort leaves the capacity empty, and a reducer outside a grouping gives 1
    // for its single row.
    if (const auto* s = std::get_if<SortBlock>(&last.node)) capacity = s->limit;
    if (const auto* s = std::get_if<WindowedSortBlock>(&last.node)) capacity = s->limit;
    if (const auto* l = std::get_if<LimitBlock>(&last.node)) capacity = l->limit;
    if (last.is<ReducerBlock>() || last.is<ShortCircuitingReducerBlock>()) capacity = 1;
    level.placement->channel_capacity = capacity;
    return level;
  }
};

}  // namespace

uint64_t level_output_width(const QueryPlan& level) {
  return level.blocks.empty() ? producer_width(level) : block_output_width(level.blocks.back());
}

const OptimizerPass& copy_limited_sort_pass() {
  static const CopyLimitedSort pass;
  return pass;
}

const OptimizerPass& propagate_limit_pass() {
  static const PropagateLimit pass;
  return pass;
}

const OptimizerPass& parallel_channel_capacity_pass() {
  static const ParallelChannelCapacity pass;
  return pass;
}

const OptimizerPass& parallelize_producer_layer_pass() {
  static const ParallelizeProducerLayer pass;
  return pass;
}

const OptimizerPass& compute_final_result_async_pass() {
  static const ComputeFinalResultAsync pass;
  return pass;
}

}  // namespace oskel::queries
