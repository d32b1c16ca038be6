// The passes that mark parallel levels whose partition results may be cached, and the
// computation key under which those results are kept. The key must tell apart any two levels
// that can yield different rows from one partition: every field of the read and of every block
// that shapes the rows is written, lists in brackets, absent values as "()".

#include "oskel/queries/optimizer/cacheable_passes.h"

#include <string_view>
#include <utility>
#include <vector>

#include "oskel/queries/optimizer/plan_expressions.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/queries/plan/plan_utils.h"
#include "oskel/value/expr/rewrite.h"
#include "oskel/value/expr/text_form.h"
#include "plan/plan_text.h"

namespace oskel::queries {

namespace {

using std::string;
using std::string_view;

// ---- the computation key -------------------------------------------------------------------------

using plan_text::direction_text;
using plan_text::expression;
using plan_text::expression_list;
using plan_text::list;
using plan_text::sort_key_list;

// The key is only compared, never read: list items are set apart by a bare comma.
constexpr string_view kItemSeparator = ",";

// The "()" for an absent count keeps "no limit" apart from a limit of 0, which is written "0".
void optional_count(string& out, const std::optional<uint64_t>& n) {
  if (n) {
    out += std::to_string(*n);
  } else {
    out += "()";
  }
}

// A short-circuiting reduction writes its operation after a colon, because the kind name is the
// same for all of them: without it, two different operations over equal arguments would share a
// key and so each other's cached rows.
void reductions(string& out, const std::vector<Reduction>& rs) {
  list(out, kItemSeparator, rs, [&](const Reduction& r) {
    out += reduction_kind_name(r.operation.kind());
    if (r.operation.kind() == ReductionOperation::Kind::ShortCircuiting) {
      out += ':';
      out += short_circuiting_operation_name(r.operation.operation());
    }
    expression_list(out, kItemSeparator, r.arguments);
  });
}

// Shared by the plain and the windowed fill, whose tags keep them apart. A range from 0 to 100
// with origin 5 and interval 10 gives "0..100,5,10," and then the fill values; an open end gives
// "0..()".
void fill_fields(string& out, const TimestampRange& range, uint64_t origin, uint64_t interval,
                 const FillValues& values) {
  out += std::to_string(range.start);
  out += "..";
  optional_count(out, range.end);
  out += ',';
  out += std::to_string(origin);
  out += ',';
  out += std::to_string(interval);
  out += ',';
  // A column without a fill value still writes "()", so the values after it keep their positions
  // and a missing value cannot be confused with one given for the next column.
  list(out, kItemSeparator, values, [&](const std::optional<expr::Constant>& v) {
    if (v) {
      v->write_text(out);
    } else {
      out += "()";
    }
  });
}

// Writes one end of an interval, with the bracket on the outer side: a start that includes 5 and
// an end that excludes 9 read "[5..9)" once the caller has put ".." between them. An unbounded end
// ignores `start` and is "()".
void id_bound(string& out, const IdBound& b, bool start) {
  switch (b.kind) {
    case IdBound::Kind::Unbounded: out += "()"; return;
    case IdBound::Kind::Included:
      if (start) out += '[';
      append_u128(out, b.id);
      if (!start) out += ']';
      return;
    case IdBound::Kind::Excluded:
      if (start) out += '(';
      append_u128(out, b.id);
      if (!start) out += ')';
      return;
  }
}

// Every kind of block has its own tag in front of the brace, so blocks with equal fields but
// different kinds never read alike. A block field that can change the rows has to be written here,
// or stale rows could be served for a changed plan. The recorded widths (`propagated_cols`,
// `incoming_cols`) are left out: they repeat the width of the rows the block receives.
void block_text(string& out, const Block& block) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, FilterBlock>) {
          out += "f{";
          expression(out, b.condition);
        } else if constexpr (std::is_same_v<T, TransformBlock>) {
          out += "t{";
          expression_list(out, kItemSeparator, b.columns);
        } else if constexpr (std::is_same_v<T, SortBlock>) {
          out += "s{";
          sort_key_list(out, kItemSeparator, b.key);
          out += ',';
          optional_count(out, b.limit);
        } else if constexpr (std::is_same_v<T, ReducerBlock>) {
          out += "r{";
          reductions(out, b.reductions);
        } else if constexpr (std::is_same_v<T, ShortCircuitingReducerBlock>) {
          out += "rs{";
          reductions(out, b.reductions);
        } else if constexpr (std::is_same_v<T, DistinctBlock>) {
          out += "d{";
          expression_list(out, kItemSeparator, b.on);
        } else if constexpr (std::is_same_v<T, GroupingBlock>) {
          out += "g{";
          expression_list(out, kItemSeparator, b.key);
          out += ',';
          // The inner block writes its own tag, so a grouping over a reducer ("r{") and one over a
          // short-circuiting reducer ("rs{") get different keys even when key and reductions are
          // equal.
          block_text(out, *b.group);
        } else if constexpr (std::is_same_v<T, WindowedGroupingBlock>) {
          out += "gw{";
          expression(out, b.windowed_key);
          out += ',';
          expression_list(out, kItemSeparator, b.other_key);
          out += ',';
          block_text(out, *b.group);
        } else if constexpr (std::is_same_v<T, WindowedSortBlock>) {
          out += "sw{";
          expression(out, b.windowed_key);
          out += ',';
          sort_key_list(out, kItemSeparator, b.other_key);
          out += ',';
          optional_count(out, b.limit);
        } else if constexpr (std::is_same_v<T, LimitBlock>) {
          out += "l{";
          out += std::to_string(b.limit);
        } else if constexpr (std::is_same_v<T, UnnestBlock>) {
          out += "u{";
          expression(out, b.elements);
        } else if constexpr (std::is_same_v<T, GroupedLimitBlock>) {
          out += "gl{";
          expression_list(out, kItemSeparator, b.key);
          out += ',';
          expression_list(out, kItemSeparator, b.value);
          out += ',';
          out += std::to_string(b.limit);
          out += ',';
          out += direction_text(b.direction);
        } else if constexpr (std::is_same_v<T, ReverseBlock>) {
          out += "v{";
        } else if constexpr (std::is_same_v<T, FillBlock>) {
          out += "i{";
          fill_fields(out, b.range, b.origin, b.interval, b.fill_values);
        } else if constexpr (std::is_same_v<T, WindowedFillBlock>) {
          out += "iw{";
          fill_fields(out, b.range, b.origin, b.interval, b.fill_values);
          out += ',';
          out += direction_text(b.sort_direction);
        } else {
          // A block type without a branch above ends up here and fails to compile, so a new kind
          // cannot slip into the key unnoticed. The early return skips the closing brace, as this
          // text opens none.
          static_assert(std::is_same_v<T, MemoizeBlock>);
          out += "memoize";
          return;
        }
        out += '}';
      },
      block.node);
}

// ---- the passes --------------------------------------------------------------------------------

struct NowFinder {
  // Points at the caller's flag, so the answer outlives the finder and is shared by the finders
  // made for the other expressions of the level.
  bool* found;
  std::pair<Expression, bool> pre_visit(Expression node) {
    const auto* v = std::as_const(node).get_if<expr::Variable>();
    if (v != nullptr && v->form() == expr::Variable::Form::Now) *found = true;
    // The bool turns false once a Now variable was seen: nothing below this node can change the
    // answer any more.
    return {std::move(node), !*found};
  }
};

// The minimum is inclusive: a window of exactly `kMinCachedWindowWidth` qualifies, a narrower one
// does not.
bool is_time_sliced(const Placement& send) {
  const auto* w = std::get_if<WindowedPartitioning>(&send.partitioning);
  return w != nullptr && w->width >= kMinCachedWindowWidth;
}

bool is_unordered_aggregation(const Placement& send) {
  return std::holds_alternative<UnconstrainedPartitioning>(send.partitioning) && !send.sequential();
}

// Looks for an unplaced level that reads from a placed one, and appends a memoize to the blocks of
// that inner level. Both passes share all the conditions except the test on the inner placement,
// which is the template argument. A partitioning holds one alternative at a time, so a level can
// satisfy at most one of the two tests.
template <bool (*Partitioned)(const Placement&)>
class DetectCacheable final : public OptimizerPass {
 public:
  explicit DetectCacheable(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }

  QueryPlan rewrite_with_options(QueryPlan level, runtime::Namespace& ns,
                                 const OptimizerOptions& options) const override {
    (void)ns;
    if (options.nocache || level.placement) return level;
    auto* layer = std::get_if<LayerInput>(&level.input);
    if (layer == nullptr || !layer->plan) return level;
    // A reference into the plan, not a copy: the block pushed below becomes part of the `level`
    // that is returned.
    QueryPlan& inner = *layer->plan;
    const auto* read = std::get_if<ReadInput>(&inner.input);
    if (read == nullptr || !inner.placement || !Partitioned(*inner.placement)) return level;
    // An aggregation already followed by a memoize is not cacheable again.
    if (!blocks_are_cacheable_aggregation(inner.blocks) || level_uses_now(inner)) return level;
    // Built before the push, so the key describes just the blocks whose rows are stored and not
    // the memoize itself. The width is that of the last block's output, since a memoize hands on
    // the rows it receives. A level that uses the current time was turned away above, because its
    // key text would stay the same while its rows change.
    MemoizeBlock memoize{block_output_width(inner.blocks.back()),
                         memoize_computation_key(inner.blocks, *read)};
    inner.blocks.push_back(std::move(memoize));
    return level;
  }

 private:
  // Only a view: the text given to the constructor must outlive the pass, as the string literals
  // used below do.
  std::string_view name_;
};

}  // namespace

bool level_uses_now(const QueryPlan& level) {
  bool found = false;
  // The walk rewrites a copy; each tree comes back unchanged.
  (void)map_plan_expressions(level, [&](Expression e) {
    // After the first hit the remaining expressions are handed back without being walked.
    if (found) return e;
    NowFinder finder{&found};
    return expr::rewrite(std::move(e), finder);
  });
  return found;
}

// A read of `events` with no condition, direction or bounds, followed by a limit of 10, gives
// "[p{events,()," then the projection, then ",(),()..()},l{10}]". The parts come in a fixed order
// and absent ones still hold their place, so a field cannot be taken for its neighbour.
std::string memoize_computation_key(const std::deque<Block>& blocks, const ReadInput& read) {
  string out = "[p{";
  out += read.source;
  out += ',';
  if (read.condition) {
    expression(out, *read.condition);
  } else {
    out += "()";
  }
  out += ',';
  expression_list(out, kItemSeparator, read.projection);
  out += ',';
  if (!read.scan_direction) {
    // An unset direction is kept apart from an explicit forwards one.
    out += "()";
  } else {
    out += *read.scan_direction == ScanDirection::Forwards ? "f" : "b";
  }
  out += ',';
  id_bound(out, read.bounds.start, true);
  out += "..";
  id_bound(out, read.bounds.end, false);
  // A bookmark period hands rows of records that do not match to the blocks as well.
  for (const PlanDirective& d : read.directives) {
    // Other directives add nothing to the key. A byte filter, for one, only spares the condition
    // some records, and the condition is already written.
    if (const auto* bookmark = std::get_if<BookmarkPlanDirective>(&d)) {
      out += ",bookmark ";
      out += std::to_string(bookmark->every);
    }
  }
  out += '}';
  for (const Block& b : blocks) {
    out += ',';
    block_text(out, b);
  }
  out += ']';
  return out;
}

const OptimizerPass& detect_cacheable_time_slicing_pass() {
  static const DetectCacheable<is_time_sliced> pass("detect cacheable time slicing");
  return pass;
}

const OptimizerPass& detect_cacheable_aggregation_pass() {
  static const DetectCacheable<is_unordered_aggregation> pass("detect cacheable aggregation");
  return pass;
}

}  // namespace oskel::queries
