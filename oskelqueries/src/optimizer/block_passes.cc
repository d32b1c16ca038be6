// The passes that rewrite the block list of a level: filters moved towards the record source,
// empty groupings computed as distincts, reducers that can stop early, adjacent transforms made
// one and transforms that pass their input through dropped.

#include <utility>

#include "oskel/queries/optimizer/passes.h"
#include "oskel/queries/optimizer/plan_expressions.h"
#include "oskel/queries/optimizer/verify_plan.h"

namespace oskel::queries {

namespace {

// Blocks that pass on exactly the rows' columns, whatever a filter would drop before them.
bool filter_may_pass(const Block& b) {
  // A limited sort keeps a set number of rows, so a filter moved ahead of it would change which
  // ones. With 1, 2, 3 sorted ascending, limit 2 and then a filter for values above 1 gives 2,
  // whereas filtering first gives 2, 3.
  if (const auto* s = std::get_if<SortBlock>(&b.node)) return !s->limit;
  return b.is<DistinctBlock>() || b.is<ReverseBlock>();
}

// Works from the last block to the first: `remaining` holds blocks not yet placed, `result` those
// whose place is settled. Each round shortens `remaining` by one. A filter directly behind another
// filter stays there for this call, even if the front one then moves into the input.
QueryPlan push_filter_down(QueryPlan level) {
  std::deque<Block> remaining = std::move(level.blocks);
  std::deque<Block> result;
  while (!remaining.empty()) {
    Block b = std::move(remaining.back());
    remaining.pop_back();
    auto* filter = std::get_if<FilterBlock>(&b.node);
    if (filter == nullptr) {
      result.push_front(std::move(b));
      continue;
    }
    if (!remaining.empty()) {
      if (filter_may_pass(remaining.back())) {
        // The passed block must leave its slot before the filter is written into it. From [sort,
        // filter], `result` receives the sort and `remaining` becomes [filter].
        result.push_front(std::move(remaining.back()));
        remaining.back() = std::move(b);  // compared again with the block before it
      } else {
        result.push_front(std::move(b));
      }
      continue;
    }
    if (auto* read = std::get_if<ReadInput>(&level.input)) {
      // The filter's columns count positions in the projection, while the read's condition applies
      // to the row before projection. With projection [col(2)], a test on col(0) becomes a test on
      // col(2).
      Expression condition = substitute_columns(std::move(filter->condition), read->projection);
      if (read->condition) {
        read->condition = Expression::call(
            expr::CallTarget::symbolic(expr::Operator::And),
            expr::Arguments<Expression>::of(std::move(*read->condition), std::move(condition)));
      } else {
        read->condition = std::move(condition);
      }
    } else if (auto* layer = std::get_if<LayerInput>(&level.input)) {
      // No substitution here: the inner plan's output rows are this level's input rows. The
      // recursive call then moves the filter further in, or leaves it as the inner plan's last
      // block.
      layer->plan->blocks.push_back(std::move(b));
      *layer->plan = push_filter_down(std::move(*layer->plan));
    } else {
      result.push_front(std::move(b));
    }
  }
  level.blocks = std::move(result);
  return level;
}

bool is_empty_reducer(const Block& b) {
  const auto* r = std::get_if<ReducerBlock>(&b.node);
  return r != nullptr && r->reductions.empty();
}

// True for an empty list as well, so ShortCircuitingReducers also converts a reducer without
// reductions. is_empty_reducer no longer recognises the result, so EmptyGroupingToDistinct has to
// run before that pass to find such groupings.
bool short_circuits(const std::vector<Reduction>& reductions) {
  for (const Reduction& r : reductions) {
    if (r.operation.kind() != ReductionOperation::Kind::ShortCircuiting) return false;
  }
  return true;
}

// A reducer whose every reduction can be decided early, as a short-circuiting reducer.
void make_short_circuiting(BlockBox& group) {
  if (auto* r = std::get_if<ReducerBlock>(&group->node);
      r != nullptr && short_circuits(r->reductions)) {
    *group = ShortCircuitingReducerBlock{std::move(r->reductions)};
  }
}

// The width check matters: over three input columns, [col(0), col(1)] matches position by position
// yet drops a column. [col(1), col(0)] has the right width for two but fails on order.
bool is_identity(const TransformBlock& t, uint64_t input_width) {
  if (t.columns.size() != input_width) return false;
  for (uint64_t k = 0; k < input_width; ++k) {
    const auto* v = t.columns[k].get_if<expr::Variable>();
    if (v == nullptr || !v->is_column() || v->number() != k) return false;
  }
  return true;
}

class PushFilterDown final : public OptimizerPass {
 public:
  std::string_view name() const override { return "push filter down"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    return push_filter_down(std::move(level));
  }
};

// Without reductions a grouping yields just its distinct keys. The transform puts the key values
// in columns 0 to n-1 and the distinct compares all of them, so a two-expression key gives a
// transform of width 2 and a distinct over col(0) and col(1).
class EmptyGroupingToDistinct final : public OptimizerPass {
 public:
  std::string_view name() const override { return "convert empty grouping to distinct"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    std::deque<Block> out;
    for (Block& b : level.blocks) {
      auto* g = std::get_if<GroupingBlock>(&b.node);
      if (g == nullptr || !is_empty_reducer(*g->group)) {
        out.push_back(std::move(b));
        continue;
      }
      // Taken before the key is moved into the transform, because the distinct still needs the
      // count.
      const uint64_t n = g->key.size();
      out.push_back(TransformBlock{std::move(g->key)});
      out.push_back(DistinctBlock{n, column_references(n)});
    }
    level.blocks = std::move(out);
    return level;
  }
};

class ShortCircuitingReducers final : public OptimizerPass {
 public:
  std::string_view name() const override { return "identify short-circuiting reducers"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    for (Block& b : level.blocks) {
      if (auto* r = std::get_if<ReducerBlock>(&b.node)) {
        if (short_circuits(r->reductions))
          b = ShortCircuitingReducerBlock{std::move(r->reductions)};
      } else if (auto* g = std::get_if<GroupingBlock>(&b.node)) {
        make_short_circuiting(g->group);
      } else if (auto* w = std::get_if<WindowedGroupingBlock>(&b.node)) {
        make_short_circuiting(w->group);
      }
    }
    return level;
  }
};

class CollapseAdjacentTransforms final : public OptimizerPass {
 public:
  std::string_view name() const override { return "collapse adjacent transforms"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    std::deque<Block> remaining = std::move(level.blocks);
    std::deque<Block> result;
    while (remaining.size() >= 2) {
      Block& later = remaining.back();
      Block& earlier = remaining[remaining.size() - 2];
      auto* t2 = std::get_if<TransformBlock>(&later.node);
      auto* t1 = std::get_if<TransformBlock>(&earlier.node);
      if (t1 != nullptr && t2 != nullptr) {
        // Expresses the later transform over the earlier one's input: [col(0) + 1] followed by
        // [col(0) * 2] becomes [(col(0) + 1) * 2]. The earlier columns are not moved from, since
        // several later columns may refer to the same one.
        std::vector<Expression> columns;
        columns.reserve(t2->columns.size());
        for (Expression& c : t2->columns)
          columns.push_back(substitute_columns(std::move(c), t1->columns));
        // `t2` and `later` dangle from here on, so the new columns had to be complete. The merged
        // transform takes the earlier slot and is compared with the block before it, which folds a
        // run of three or more into one.
        remaining.pop_back();
        remaining.back() = TransformBlock{std::move(columns)};
        continue;
      }
      result.push_front(std::move(later));
      remaining.pop_back();
    }
    // The loop leaves at most one block, which has no partner; an empty list leaves none.
    if (!remaining.empty()) result.push_front(std::move(remaining.back()));
    level.blocks = std::move(result);
    return level;
  }
};

class DropIdentityTransforms final : public OptimizerPass {
 public:
  std::string_view name() const override { return "drop identity transforms"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    std::deque<Block> out;
    for (size_t k = 0; k < level.blocks.size(); ++k) {
      // Measured on the original list. If the previous block was itself dropped, its output width
      // equals its input width, so the answer still holds.
      const uint64_t width =
          k == 0 ? producer_width(level) : block_output_width(level.blocks[k - 1]);
      if (const auto* t = std::get_if<TransformBlock>(&level.blocks[k].node);
          t != nullptr && is_identity(*t, width)) {
        continue;
      }
      // Copied, not moved: the next round still asks this block for its output width.
      out.push_back(level.blocks[k]);
    }
    level.blocks = std::move(out);
    return level;
  }
};

}  // namespace

// The pass holds no state, so one object, built on the first call, serves all callers and the
// reference stays valid until program exit.
const OptimizerPass& push_filter_down_pass() {
  static const PushFilterDown pass;
  return pass;
}

const OptimizerPass& empty_grouping_to_distinct_pass() {
  static const EmptyGroupingToDistinct pass;
  return pass;
}

const OptimizerPass& short_circuiting_reducers_pass() {
  static const ShortCircuitingReducers pass;
  return pass;
}

const OptimizerPass& collapse_adjacent_transforms_pass() {
  static const CollapseAdjacentTransforms pass;
  return pass;
}

const OptimizerPass& drop_identity_transforms_pass() {
  static const DropIdentityTransforms pass;
  return pass;
}

}  // namespace oskel::queries
