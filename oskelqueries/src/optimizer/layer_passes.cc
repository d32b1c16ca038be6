// The two passes that change the levels of a plan: "parallelize producer layer" splits a read of a
// partition-aware source into a parallel level of its own, and "asynchronously compute the final
// result" puts the work under a root level that computes the final result apart from it.

#include <utility>

#include "oskel/queries/optimizer/passes.h"
#include "oskel/queries/optimizer/source_metadata.h"

namespace oskel::queries {

namespace {

class ParallelizeProducerLayer final : public OptimizerPass {
 public:
  std::string_view name() const override { return "parallelize producer layer"; }

  QueryPlan rewrite_with_options(QueryPlan level, runtime::Namespace& ns,
                                 const OptimizerOptions& options) const override {
    if (options.serial || options.background || level.placement) return level;
    auto* read = std::get_if<ReadInput>(&level.input);
    if (read == nullptr) return level;
    // Only a read with a condition, or one in no particular order, is split.
    if (!read->condition && read->scan_direction) return level;
    if (!source_is_partition_aware(ns, read->source)) return level;

    Placement send;
    if (read->scan_direction) {
      send.partitioning = IncrementalPartitioning{*read->scan_direction};
      send.merge_mode = Placement::kSequentialMerge;
    } else {
      send.partitioning = UnconstrainedPartitioning{};
    }
    QueryPlan inner;
    inner.input = std::move(*read);
    inner.placement = std::move(send);
    level.input = LayerInput(std::move(inner));
    return level;  // the outer level keeps every block and stays serial
  }
};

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

}  // namespace

const OptimizerPass& parallelize_producer_layer_pass() {
  static const ParallelizeProducerLayer pass;
  return pass;
}

const OptimizerPass& compute_final_result_async_pass() {
  static const ComputeFinalResultAsync pass;
  return pass;
}

}  // namespace oskel::queries
