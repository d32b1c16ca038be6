/*
 * Rewrites an expression over source rows into one over grouped columns: the group keys come
 * first, then one column per distinct aggregation. process_group_cols drives GroupColumnVisitor
 * through the tree; for an aggregate call, entry_of builds an entry and register_entry finds or
 * appends it in the shared `entries` vector, whose positions fix the column numbers.
 * reductions_from_entries then unwraps that vector when it holds nothing but reductions.
 */
#include "oskel/queries/plan/group_columns.h"

#include <optional>
#include <utility>

#include "oskel/std/panic.h"
#include "oskel/value/expr/equivalence.h"
#include "oskel/value/expr/rewrite.h"

namespace oskel::queries {

namespace {

using expr::Aggregation;
using expr::CallTarget;
using Kind = ReductionOperation::Kind;

constexpr const char* kTopBottomStop =
    "found `top()` or `bottom()` where validation should have rejected them";

// The operation of every aggregation but the limited-value ones.
std::optional<ReductionOperation> operation_of(Aggregation a) {
  switch (a) {
    case Aggregation::Count: return Kind::Count;
    case Aggregation::CountDistinct: return Kind::CountDistinct;
    case Aggregation::KivCountDistinct: return Kind::KivCountDistinct;
    case Aggregation::Sum: return Kind::Sum;
    case Aggregation::Min: return Kind::Min;
    case Aggregation::Max: return Kind::Max;
    case Aggregation::Mean: return Kind::Mean;
    case Aggregation::Percentile: return Kind::Percentile;
    case Aggregation::Last: return Kind::Last;
    case Aggregation::First:
      return ReductionOperation::short_circuiting(ShortCircuitingOperation::First);
    case Aggregation::All:
      return ReductionOperation::short_circuiting(ShortCircuitingOperation::All);
    case Aggregation::Any:
      return ReductionOperation::short_circuiting(ShortCircuitingOperation::Any);
    case Aggregation::Top:
    case Aggregation::TopDesc:
    case Aggregation::Bottom: return std::nullopt;
  }
  // Reached by a value that no case lists; entry_of turns the empty result into a panic, as it
  // does for `Bottom`.
  return std::nullopt;
}

// `call` must have an aggregate target. `Bottom` has no branch of its own and panics, so
// rewrite_bottom_calls has to turn it into `TopDesc` before grouping.
GroupEntry entry_of(const Expression::Call& call) {
  const Aggregation a = call.target.aggregation();
  if (a == Aggregation::Top || a == Aggregation::TopDesc) {
    if (call.args.size() != 2) panic(kTopBottomStop);
    return LimitedValues{
        call.args[0], call.args[1],
        a == Aggregation::Top ? SortDirection::Ascending : SortDirection::Descending};
  }
  std::optional<ReductionOperation> op = operation_of(a);
  if (!op) panic(kTopBottomStop);
  Reduction r;
  r.arguments.reserve(call.args.size());
  call.args.for_each([&](const Expression& arg) { r.arguments.push_back(arg); });
  r.operation = *op;
  return r;
}

// The position of `entry` in `entries`, appending it unless an equal entry of the same form is
// there (reductions and limited values are searched separately).
size_t register_entry(GroupEntry entry, std::vector<GroupEntry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].index() != entry.index()) continue;
    // Plain node-by-node equality; for ShortCircuiting the operation compares its inner kind too.
    if (entries[i] == entry) return i;
  }
  // Positions already returned are used as column numbers in rewritten expressions, so entries may
  // only be added at the end.
  entries.push_back(std::move(entry));
  return entries.size() - 1;
}

Expression column(uint64_t i) { return Expression::variable(expr::Variable::column(i)); }

struct GroupColumnVisitor {
  const std::vector<Expression>& keys;
  std::vector<GroupEntry>& entries;

  // Aggregates are tested before keys and are not descended into, so their arguments still refer
  // to source rows: with key `a`, `sum(a)` stores `a`, not column 0.
  std::pair<Expression, bool> pre_visit(Expression node) {
    if (const auto* call = node.get_if<Expression::Call>();
        call != nullptr && call->target.form() == CallTarget::Form::Aggregate) {
      size_t position = register_entry(entry_of(*call), entries);
      // With two keys, the entry at position 0 is column 2.
      return {column(keys.size() + position), false};
    }
    // The first equivalent key wins, so a repeated key resolves to its lowest column.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (expr::expressions_equivalent(node, keys[i])) return {column(i), false};
    }
    // Nothing matched at this level, so the walk goes on below: with key `a`, `a + 1` becomes
    // column 0 plus 1.
    return {std::move(node), true};
  }
};

}  // namespace

Expression process_group_cols(Expression expression, const std::vector<Expression>& group_keys,
                              std::vector<GroupEntry>& entries) {
  GroupColumnVisitor visitor{group_keys, entries};
  return expr::rewrite(std::move(expression), visitor);
}

// Keeps the order, so the reduction at position i still belongs to the column i places after the
// last key.
std::vector<Reduction> reductions_from_entries(std::vector<GroupEntry> entries) {
  std::vector<Reduction> out;
  out.reserve(entries.size());
  for (GroupEntry& e : entries) {
    auto* r = std::get_if<Reduction>(&e);
    if (r == nullptr) panic("internal error: a limited-value aggregation reached the reducer");
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace oskel::queries
