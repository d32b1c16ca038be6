// "optimize windowed operations": a grouping keyed first by a time bucket of the record id's
// timestamp runs window by window. The blocks up to and including the grouping (and the
// row-wise work after it) run per window; the work over the merged windows runs on a serial
// level that receives the windows in order, so a sort by the bucket becomes the order in which
// the windows are read.

#include "oskel/queries/optimizer/windowed_passes.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "oskel/queries/optimizer/plan_expressions.h"
#include "oskel/queries/optimizer/source_metadata.h"
#include "oskel/std/panic.h"

namespace oskel::queries {

namespace {

using expr::CallTarget;
using expr::Variable;

Expression col(uint64_t i) { return Expression::variable(Variable::column(i)); }

bool is_named_call(const Expression& e, std::string_view name, size_t arity) {
  const auto* c = e.get_if<Expression::Call>();
  return c != nullptr && c->target.form() == CallTarget::Form::ByName && c->target.name() == name &&
         c->args.size() == arity;
}

bool is_timestamp_of_id(const Expression& e) {
  if (!is_named_call(e, "timestamp", 1)) return false;
  const auto* v = e.as<Expression::Call>().args[0].get_if<Variable>();
  return v != nullptr && v->form() == Variable::Form::Id;
}

std::optional<uint64_t> whole_u64(const Expression& e) {
  std::optional<u128> v = constant_whole_number(e);
  if (!v || *v > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// The index of the first column of `t` that is exactly `col(w)`.
std::optional<uint64_t> carried_column(const TransformBlock& t, uint64_t w) {
  const Expression bucket = col(w);
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (t.columns[i] == bucket) return i;
  }
  return std::nullopt;
}

// A sort whose first key is the bucket column.
const SortBlock* bucket_sort(const Block& b, uint64_t w) {
  const auto* s = std::get_if<SortBlock>(&b.node);
  if (s == nullptr || s->key.empty() || !(s->key[0].expression == col(w))) return nullptr;
  return s;
}

WindowedSortBlock windowed_sort(const SortBlock& s) {
  return WindowedSortBlock{s.propagated_cols, s.key[0].expression,
                           std::vector<SortKey>(s.key.begin() + 1, s.key.end()), s.limit};
}

ScanDirection scan_direction_of(SortDirection d) {
  return d == SortDirection::Ascending ? ScanDirection::Forwards : ScanDirection::Backwards;
}

using Kind = ReductionOperation::Kind;

// The reductions of a group that take the first or the last row, each turned into the other.
void swap_first_and_last(std::vector<Reduction>& reductions) {
  for (Reduction& r : reductions) {
    if (r.operation.kind() == Kind::Last) {
      r.operation = ReductionOperation::short_circuiting(ShortCircuitingOperation::First);
    } else if (r.operation.kind() == Kind::ShortCircuiting &&
               r.operation.operation() == ShortCircuitingOperation::First) {
      r.operation = Kind::Last;
    }
  }
}

// The rows of every window now arrive in the other order: what was the first row of a group is
// its last, so a group's first and last trade places and the answers stay those of the order
// the statement was planned for. A short-circuiting reducer that now holds a `last` becomes a
// plain one.
void reverse_row_order(Block& block) {
  if (auto* g = std::get_if<WindowedGroupingBlock>(&block.node)) return reverse_row_order(*g->group);
  if (auto* g = std::get_if<GroupingBlock>(&block.node)) return reverse_row_order(*g->group);
  if (auto* r = std::get_if<ReducerBlock>(&block.node)) return swap_first_and_last(r->reductions);
  if (auto* r = std::get_if<ShortCircuitingReducerBlock>(&block.node)) {
    std::vector<Reduction> reductions = std::move(r->reductions);
    swap_first_and_last(reductions);
    const bool short_circuiting = std::all_of(reductions.begin(), reductions.end(), [](const Reduction& x) {
      return x.operation.kind() == Kind::ShortCircuiting;
    });
    if (short_circuiting) {
      r->reductions = std::move(reductions);
    } else {
      block = ReducerBlock{std::move(reductions)};
    }
  }
}

class OptimizeWindowedOperations final : public OptimizerPass {
 public:
  std::string_view name() const override { return "optimize windowed operations"; }

  QueryPlan rewrite_with_options(QueryPlan level, runtime::Namespace& ns,
                                 const OptimizerOptions& options) const override {
    if (level.placement) return level;
    auto* read = std::get_if<ReadInput>(&level.input);
    if (read == nullptr || !source_is_sort_direction_aware(ns, read->source)) return level;
    const std::optional<IntervalProjection> bucket = find_interval_projection(*read);
    if (!bucket || !source_is_partition_aware(ns, read->source)) return level;

    // Work on a copy: a pattern that breaks off late leaves the level as it came.
    std::deque<Block> rest = level.blocks;
    std::deque<Block> window_blocks;
    std::deque<Block> merge_blocks;
    uint64_t w = bucket->column;

    // Up to the grouping: only row-wise work that keeps the bucket column.
    bool grouped = false;
    while (!rest.empty() && !grouped) {
      Block b = std::move(rest.front());
      rest.pop_front();
      if (b.is<FilterBlock>() || b.is<UnnestBlock>()) {
        window_blocks.push_back(std::move(b));
      } else if (const auto* t = std::get_if<TransformBlock>(&b.node)) {
        const std::optional<uint64_t> moved = carried_column(*t, w);
        if (!moved) return level;
        w = *moved;
        window_blocks.push_back(std::move(b));
      } else if (auto* g = std::get_if<GroupingBlock>(&b.node);
                 g != nullptr && !g->key.empty() && g->key[0] == col(w)) {
        std::vector<Expression> other(std::make_move_iterator(g->key.begin() + 1),
                                      std::make_move_iterator(g->key.end()));
        window_blocks.push_back(
            WindowedGroupingBlock{std::move(g->key[0]), std::move(other), std::move(g->group)});
        w = 0;  // the windowed key comes first in the grouping's rows
        grouped = true;
      } else {
        return level;
      }
    }
    if (!grouped) return level;

    // After the grouping, per window: the first sort by the bucket decides the direction.
    std::optional<SortDirection> direction;
    while (!rest.empty()) {
      Block& b = rest.front();
      if (const SortBlock* s = direction ? nullptr : bucket_sort(b, w)) {
        SortBlock sort = *s;
        rest.pop_front();
        direction = sort.key[0].direction;
        if (sort.key.size() > 1) window_blocks.push_back(windowed_sort(sort));
        if (sort.limit) {
          rest.push_front(LimitBlock{sort.propagated_cols, *sort.limit});
          break;
        }
        continue;
      }
      if (b.is<FilterBlock>() || b.is<UnnestBlock>()) {
        window_blocks.push_back(std::move(b));
        rest.pop_front();
        continue;
      }
      if (const auto* t = std::get_if<TransformBlock>(&b.node)) {
        if (const std::optional<uint64_t> moved = carried_column(*t, w)) {
          w = *moved;
          window_blocks.push_back(std::move(b));
          rest.pop_front();
          continue;
        }
      }
      break;
    }

    // Over the merged windows.
    std::vector<size_t> undecided_fills;
    while (!rest.empty()) {
      Block& b = rest.front();
      if (const SortBlock* s = direction ? nullptr : bucket_sort(b, w)) {
        SortBlock sort = *s;
        rest.pop_front();
        direction = sort.key[0].direction;
        if (sort.key.size() > 1) merge_blocks.push_back(windowed_sort(sort));
        if (sort.limit) merge_blocks.push_back(LimitBlock{sort.propagated_cols, *sort.limit});
        continue;
      }
      if (const auto* f = std::get_if<FillBlock>(&b.node); f != nullptr && w == 0) {
        if (!direction) undecided_fills.push_back(merge_blocks.size());
        merge_blocks.push_back(WindowedFillBlock{f->range, f->origin, f->interval, f->fill_values,
                                                 direction.value_or(SortDirection::Ascending)});
        rest.pop_front();
        continue;
      }
      if (b.is<FilterBlock>() || b.is<UnnestBlock>() || b.is<LimitBlock>()) {
        merge_blocks.push_back(std::move(b));
        rest.pop_front();
        continue;
      }
      if (const auto* t = std::get_if<TransformBlock>(&b.node)) {
        if (const std::optional<uint64_t> moved = carried_column(*t, w)) {
          w = *moved;
          merge_blocks.push_back(std::move(b));
          rest.pop_front();
          continue;
        }
      }
      break;
    }

    // A fill placed before the direction was known follows the direction settled at the end.
    const SortDirection settled = direction.value_or(SortDirection::Ascending);
    for (size_t at : undecided_fills) {
      if (at >= merge_blocks.size()) panic("Out of bounds access");
      auto* fill = std::get_if<WindowedFillBlock>(&merge_blocks[at].node);
      if (fill == nullptr) panic("fill index is incorrect");
      fill->sort_direction = settled;
    }
    for (Block& b : rest) merge_blocks.push_back(std::move(b));

    const ScanDirection scan = scan_direction_of(settled);
    // The blocks were planned for rows in the read's direction so far (forwards when it had
    // none): a grouping that now reads the other way takes the other end of each group.
    if (read->scan_direction.value_or(ScanDirection::Forwards) != scan) {
      for (Block& b : window_blocks) {
        if (b.is<WindowedGroupingBlock>()) reverse_row_order(b);
      }
    }
    read->scan_direction = scan;
    if (options.serial || options.background) {
      for (Block& b : merge_blocks) window_blocks.push_back(std::move(b));
      level.blocks = std::move(window_blocks);
      return level;
    }
    QueryPlan inner;
    inner.input = std::move(*read);
    inner.placement =
        Placement{Placement::kSequentialMerge,
                  WindowedPartitioning{bucket->origin, bucket->width, scan}, std::nullopt};
    inner.blocks = std::move(window_blocks);
    level.input = LayerInput(std::move(inner));
    level.blocks = std::move(merge_blocks);
    return level;
  }
};

}  // namespace

std::optional<IntervalProjection> find_interval_projection(const ReadInput& read) {
  for (size_t i = 0; i < read.projection.size(); ++i) {
    const Expression& e = read.projection[i];
    if (!is_named_call(e, "interval", 3)) continue;
    const auto& args = e.as<Expression::Call>().args;
    if (!is_timestamp_of_id(args[2])) continue;
    const std::optional<uint64_t> origin = whole_u64(args[0]);
    const std::optional<uint64_t> width = whole_u64(args[1]);
    if (!origin || !width || *width == 0) continue;
    return IntervalProjection{i, *origin, *width};
  }
  return std::nullopt;
}

const OptimizerPass& optimize_windowed_operations_pass() {
  static const OptimizeWindowedOperations pass;
  return pass;
}

}  // namespace oskel::queries
