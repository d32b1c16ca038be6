#pragma once

// The restriction of one column span: the exact mask of the rows that satisfy a query condition
// and lie inside an id range, planned so that as little column data as possible is read.
//
// The condition (with the id range added) becomes a simplified, optimised restriction tree; the
// tree becomes a processing tree of groups (`And` levels, each with its own mask) and `Or`s. A
// first pass costs every column restriction from column metadata and applies at once those the
// metadata decides; the loop then applies the cheapest remaining step (a column restriction read
// from data, or a leaf's fallback evaluated over the rows still selected), re-evaluating the masks
// after each, until nothing is left or no row is selected. Every leaf is settled by an exact
// restriction or by its fallback, so the mask is exact.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "oskel/columns/read/chunk/row_mask.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/restrict/cost.h"
#include "oskel/columns/restrict/restriction_tree.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/tree.h"

namespace oskel::columns {

template <class T>
struct CostState {
  enum class Kind : std::uint8_t { Uncosted, Costed, Applied };
  Kind kind = Kind::Uncosted;
  T payload{};

  bool costed() const { return kind == Kind::Costed; }
  // Costed(x) -> Applied(x); any other state is a broken invariant.
  void apply();
};

struct CostedRestriction {
  LeafRestriction restriction;
  CostState<Costing> state;
  // Set when the column's metadata alone decided the restriction: whether it keeps every row.
  std::optional<bool> constant_time_result;
};

struct LeafItem {
  CostState<std::optional<std::uint64_t>> state;
  std::vector<CostedRestriction> restrictions;
  EvalRestriction fallback;
  bool done = false;
};

struct ProcessingNode;

struct GroupItem {
  std::unique_ptr<ProcessingNode> nested;  // set for a nested item
  LeafItem leaf;                           // otherwise
};

struct ProcessingNode {
  enum class Kind : std::uint8_t { Group, Or, Resolved };
  Kind kind = Kind::Resolved;
  RowMask mask = RowMask::empty(0);      // Group, Resolved
  std::vector<GroupItem> items;          // Group
  std::vector<ProcessingNode> children;  // Or
};

struct ProcessingChoice {
  enum class Kind : std::uint8_t { Restriction = 0, Fallback = 1, Nothing = 2 };
  std::uint64_t cost = 0;
  std::uint8_t rank = 0;
  Kind kind = Kind::Nothing;

  static ProcessingChoice nothing() { return {UINT64_MAX, UINT8_MAX, Kind::Nothing}; }
  friend auto operator<=>(const ProcessingChoice& a, const ProcessingChoice& b) {
    if (a.cost != b.cost) return a.cost <=> b.cost;
    if (a.rank != b.rank) return a.rank <=> b.rank;
    return static_cast<std::uint8_t>(a.kind) <=> static_cast<std::uint8_t>(b.kind);
  }
  friend bool operator==(const ProcessingChoice&, const ProcessingChoice&) = default;
};

// The row count recorded in the span's supplemental `statistics` column.
Result<std::uint64_t> column_span_row_count(const bytes::ColumnSpanHandle& span);

Result<RowMask> compute_restriction(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context,
                                    std::optional<expr::Expression> condition, IdBound start,
                                    IdBound end);

ProcessingNode build_processing_tree(RestrictionNode node, RowMask mask);
Result<void> restrict_constant_time(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context, ProcessingNode& root);
Result<RowMask> restrict_process_data(runtime::TaskExecutionContext& task,
                                      ColumnSpanReadContext& context, ProcessingNode& root);
Result<RowMask> evaluate_row_mask(runtime::TaskExecutionContext& task, ProcessingNode& node);
ProcessingChoice next_choice(const ProcessingNode& node);
Result<bool> apply_choice(runtime::TaskExecutionContext& task, ColumnSpanReadContext& context,
                          ProcessingNode& node, const ProcessingChoice& choice);
// Applies every restriction of a costed plan at once, in tree order, without choosing the
// cheapest first: a restriction that the column's metadata decides is settled from it (one that
// keeps no row empties its group's mask), any other is applied to the group's mask from data; an
// exact one applied ends its item. Each item's cost becomes the bytes of the columns its fallback
// reads. A group stops at the first item met with no row selected, leaving the rest untouched.
Result<void> apply_restriction_plan(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context, ProcessingNode& plan);
Result<void> restrict_eval_fallback(runtime::TaskExecutionContext& task,
                                    ColumnSpanReadContext& context, const EvalRestriction& fallback,
                                    RowMask& group_mask);

}  // namespace oskel::columns
