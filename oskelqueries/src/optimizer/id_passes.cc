// The passes that move work on record ids out of expressions into the read itself: a text id
// compared with an event id literal becomes a numeric id comparison, comparisons of `id()` with
// constant ids become the read's id bounds, and a `last()` over a forwards read becomes a
// `first()` over a backwards one, which can stop at the first record.

#include <algorithm>
#include <utility>
#include <vector>

#include "oskel/queries/optimizer/passes.h"
#include "oskel/queries/optimizer/plan_expressions.h"
#include "oskel/queries/optimizer/source_metadata.h"
#include "oskel/value/expr/event_id_comparison.h"
#include "oskel/value/expr/normalize.h"

namespace oskel::queries {

namespace {

using expr::Operator;
using Kind = ReductionOperation::Kind;

// All 128 bits set, the one value for which `c + 1` would wrap to 0.
constexpr u128 kMaxId = ~u128(0);

bool is_id(const Expression& e) {
  const auto* v = e.get_if<expr::Variable>();
  return v != nullptr && v->form() == expr::Variable::Form::Id;
}

// The comparison `id() op c` a conjunct holds, with the operator turned so that `id()` is on the
// left; none for any other conjunct.
struct IdComparison {
  Operator op;
  u128 c;
};

// Turning `100 > id()` gives `id() < 100`, so `fold` has to know one orientation only. An equality
// reads the same both ways and keeps its operator.
std::optional<IdComparison> id_comparison(const Expression& e) {
  const auto* call = e.get_if<Expression::Call>();
  if (call == nullptr || call->target.form() != expr::CallTarget::Form::Symbolic ||
      call->args.size() != 2) {
    return std::nullopt;
  }
  Operator op = call->target.op();
  if (op != Operator::Equal && op != Operator::LessThan && op != Operator::LessOrEqual &&
      op != Operator::GreaterThan && op != Operator::GreaterOrEqual) {
    return std::nullopt;
  }
  const Expression* other = nullptr;
  if (is_id(call->args[0])) {
    other = &call->args[1];
  } else if (is_id(call->args[1])) {
    other = &call->args[0];
    switch (op) {  // c op id() is id() op' c
      case Operator::LessThan: op = Operator::GreaterThan; break;
      case Operator::LessOrEqual: op = Operator::GreaterOrEqual; break;
      case Operator::GreaterThan: op = Operator::LessThan; break;
      case Operator::GreaterOrEqual: op = Operator::LessOrEqual; break;
      default: break;
    }
  } else {
    return std::nullopt;
  }
  const std::optional<u128> c = constant_whole_number(*other);
  if (!c) return std::nullopt;
  return IdComparison{op, *c};
}

// All conjuncts must hold, so each new bound can only tighten the range: the larger lower bound
// and the smaller upper bound win. An empty optional means no bound so far.
void raise(std::optional<u128>& lo, u128 v) { lo = lo ? std::max(*lo, v) : v; }
void lower(std::optional<u128>& hi, u128 v) { hi = hi ? std::min(*hi, v) : v; }

// Folds `cmp` into the bounds; false when it cannot be expressed and stays in the condition.
bool fold(const IdComparison& cmp, std::optional<u128>& lo, std::optional<u128>& hi) {
  // The range is half-open, `lo` included and `hi` excluded. `id() = 7` becomes 7 and 8, `id() <=
  // 9` sets `hi` to 10, and `id() > 9` sets `lo` to 10.
  switch (cmp.op) {
    case Operator::Equal:
      raise(lo, cmp.c);
      // For the largest id the lower bound alone already leaves just that id, so the upper one
      // stays open instead of wrapping to 0.
      if (cmp.c != kMaxId) lower(hi, cmp.c + 1);
      return true;
    case Operator::GreaterOrEqual: raise(lo, cmp.c); return true;
    case Operator::GreaterThan:
      // No id is greater than the largest one, and no lower bound can say so; the comparison stays
      // in the condition, which rejects every record.
      if (cmp.c == kMaxId) return false;
      raise(lo, cmp.c + 1);
      return true;
    case Operator::LessThan: lower(hi, cmp.c); return true;
    case Operator::LessOrEqual:
      if (cmp.c == kMaxId) return false;
      lower(hi, cmp.c + 1);
      return true;
    default: return false;
  }
}

bool unbounded(const IdBounds& b) {
  return b.start.kind == IdBound::Kind::Unbounded && b.end.kind == IdBound::Kind::Unbounded;
}

// The first reducer of the front block, a reducer or the reducer of a grouping; none otherwise.
ReducerBlock* front_reducer(std::deque<Block>& blocks) {
  if (blocks.empty()) return nullptr;
  Block* b = &blocks.front();
  // Only the front block counts, because it takes the rows straight from the read, in scan order.
  // The pointer leads into the plan, so changes made through it stay there.
  if (auto* g = std::get_if<GroupingBlock>(&b->node)) b = &*g->group;
  return std::get_if<ReducerBlock>(&b->node);
}

bool is_first(const ReductionOperation& op) {
  return op.kind() == Kind::ShortCircuiting && op.operation() == ShortCircuitingOperation::First;
}

bool is_timestamp_of_id(const Expression& e) {
  const auto* call = e.get_if<Expression::Call>();
  return call != nullptr && call->target.form() == expr::CallTarget::Form::ByName &&
         call->target.name() == "timestamp" && call->args.size() == 1 && is_id(call->args[0]);
}

// Replaces a sort whose first key is `id()` or `timestamp(id())` by a scan in that direction. The
// sort may come after filters and unnests, which keep the order of the rows they receive; any
// other block in front of it ends the search.
class ScanDirectionFromIdOrdering final : public OptimizerPass {
 public:
  std::string_view name() const override {
    return "convert `id()`-derived ordering to producer scan direction";
  }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace& ns) const override {
    auto* read = std::get_if<ReadInput>(&level.input);
    // A producer that ignores the scan direction would return unsorted rows once the sort is gone.
    if (read == nullptr || !source_is_sort_direction_aware(ns, read->source)) return level;
    size_t at = 0;
    while (at < level.blocks.size() &&
           (level.blocks[at].is<FilterBlock>() || level.blocks[at].is<UnnestBlock>()))
      ++at;
    if (at == level.blocks.size()) return level;
    const auto* sort = std::get_if<SortBlock>(&level.blocks[at].node);
    if (sort == nullptr || sort->key.empty()) return level;
    const auto* v = sort->key[0].expression.get_if<expr::Variable>();
    // Filters and unnests leave the read's columns at their old numbers, so the sort's column can
    // be looked up in the projection. A number past its end, such as the element column an unnest
    // adds, does not come from the read.
    if (v == nullptr || !v->is_column() || v->number() >= read->projection.size()) return level;
    const Expression& column = read->projection[v->number()];
    // The id is unique, so the keys after it never decide an order; timestamps are not, so a
    // sort by a timestamp with further keys still orders the records of one timestamp.
    if (is_timestamp_of_id(column)) {
      if (sort->key.size() > 1) return level;
    } else if (!is_id(column)) {
      return level;
    }
    // An unnest can make several rows out of one record, and these share an id, so further keys do
    // decide their order. The test does not tell filters from unnests: either kind in front of a
    // sort with several keys leaves the level as it is.
    if (at > 0 && sort->key.size() > 1) return level;

    // Has to happen while the sort block is still there: `sort` points into `level.blocks`, and
    // both branches below destroy what it points to.
    read->scan_direction = sort->key[0].direction == SortDirection::Ascending
                               ? ScanDirection::Forwards
                               : ScanDirection::Backwards;
    if (sort->limit) {
      // With the rows arriving in order, a sort limited to 10 keeps just the first 10. The new
      // block is fully built from the sort's fields before the assignment replaces the sort.
      level.blocks[at] = LimitBlock{sort->propagated_cols, *sort->limit};
    } else {
      level.blocks.erase(level.blocks.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return level;
  }
};

class ConvertKivIdComparisons final : public OptimizerPass {
 public:
  std::string_view name() const override {
    return "convert `kiv_id(id())` comparisons into `id()` comparisons";
  }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace&) const override {
    // The input holds one alternative at a time, so at most one of the two tests sets the pointer;
    // for other inputs it stays null. `id_comparison` recognises only `id()` itself, so
    // conversions have to happen before the bounds are extracted to have an effect there.
    std::optional<Expression>* condition = nullptr;
    if (auto* read = std::get_if<ReadInput>(&level.input)) condition = &read->condition;
    if (auto* del = std::get_if<DeleteInput>(&level.input)) condition = &del->condition;
    if (condition != nullptr && condition->has_value()) {
      **condition = expr::convert_kiv_id_comparisons(std::move(**condition));
    }
    return level;
  }
};

// Folded comparisons leave the condition, so a source that does not honour id bounds must be
// skipped: nothing else would filter its rows by id.
class IdComparisonsToBounds final : public OptimizerPass {
 public:
  std::string_view name() const override { return "convert `id()` comparisons to producer bounds"; }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace& ns) const override {
    if (auto* read = std::get_if<ReadInput>(&level.input)) {
      if (source_is_id_range_aware(ns, read->source))
        extract_id_bounds(read->condition, read->bounds);
    } else if (auto* del = std::get_if<DeleteInput>(&level.input)) {
      if (source_is_id_range_aware(ns, del->source)) extract_id_bounds(del->condition, del->bounds);
    }
    return level;
  }
};

// Over ids 1, 2, 3 read forwards `last()` takes 3, and so does `first()` when they are read 3, 2,
// 1. The reductions and the scan direction must change together, or the oldest record would be
// returned.
class SwitchLastToFirst final : public OptimizerPass {
 public:
  std::string_view name() const override {
    return "switch `last()` to `first()` with backwards scan direction";
  }
  QueryPlan rewrite(QueryPlan level, runtime::Namespace& ns) const override {
    auto* read = std::get_if<ReadInput>(&level.input);
    // An unset direction does not equal Forwards either, so the read must already have been given
    // an explicit forwards scan.
    if (read == nullptr || read->scan_direction != ScanDirection::Forwards) return level;
    ReducerBlock* reducer = front_reducer(level.blocks);
    if (reducer == nullptr) return level;
    const auto& rs = reducer->reductions;
    // A `first()` already present would pick the record at the other end once the scan is
    // reversed.
    if (std::any_of(rs.begin(), rs.end(), [](const Reduction& r) { return is_first(r.operation); }))
      return level;
    if (std::none_of(rs.begin(), rs.end(),
                     [](const Reduction& r) { return r.operation.kind() == Kind::Last; })) {
      return level;
    }
    if (!source_is_sort_direction_aware(ns, read->source)) return level;
    for (Reduction& r : reducer->reductions) {
      if (r.operation.kind() == Kind::Last) {
        r.operation = ReductionOperation::short_circuiting(ShortCircuitingOperation::First);
      }
    }
    read->scan_direction = ScanDirection::Backwards;
    return level;
  }
};

}  // namespace

// For `id() >= 10 and id() < 20 and x` the bounds become 10 included to 20 excluded and the
// condition shrinks to `x`. Bounds that are already set are not merged with new ones: the
// condition is then left whole.
void extract_id_bounds(std::optional<Expression>& condition, IdBounds& bounds) {
  if (!condition || !unbounded(bounds)) return;
  std::optional<u128> lo;
  std::optional<u128> hi;
  std::vector<Expression> kept;
  bool folded = false;
  for (Expression& c : conjuncts(*condition)) {
    const std::optional<IdComparison> cmp = id_comparison(c);
    if (cmp && fold(*cmp, lo, hi)) {
      folded = true;
      continue;
    }
    kept.push_back(std::move(c));
  }
  if (!folded) return;  // the condition as written
  // Every conjunct went into the bounds, and an and needs operands, so the condition becomes
  // absent.
  if (kept.empty()) {
    condition.reset();
  } else {
    condition = expr::balanced_binary_from_operands(std::move(kept),
                                                    expr::CallTarget::symbolic(Operator::And));
  }
  if (lo) bounds.start = IdBound{IdBound::Kind::Included, *lo};
  if (hi) bounds.end = IdBound{IdBound::Kind::Excluded, *hi};
  // Contradictory comparisons such as `id() > 20 and id() < 10` give 21 and 10. They are written
  // as the empty range from 0 to 0, so the producer never sees an end below its start. Equal
  // bounds need no such care, as a half-open range from 5 to 5 is already empty.
  if (lo && hi && *hi < *lo) {
    bounds.start = IdBound{IdBound::Kind::Included, 0};
    bounds.end = IdBound{IdBound::Kind::Excluded, 0};
  }
}

// The pass has no fields, so the one instance, built on the first call, serves all callers for the
// life of the program.
const OptimizerPass& scan_direction_from_id_ordering_pass() {
  static const ScanDirectionFromIdOrdering pass;
  return pass;
}

const OptimizerPass& convert_kiv_id_comparisons_pass() {
  static const ConvertKivIdComparisons pass;
  return pass;
}

const OptimizerPass& id_comparisons_to_bounds_pass() {
  static const IdComparisonsToBounds pass;
  return pass;
}

const OptimizerPass& switch_last_to_first_pass() {
  static const SwitchLastToFirst pass;
  return pass;
}

}  // namespace oskel::queries
