#pragma once

// Plan blocks in the form the operator linker builds operators from: every expression of a
// block is linked against the columns of the row the block receives and compiled once, before
// any row flows. Counts that a block records only for plan verification are not carried, except
// by `Memoize`, whose cached rows need them.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oskel/queries/plan/plan_block.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/constant.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

// A reduction's compiled arguments and its operation, carried unchanged.
struct CompiledReduction {
  std::vector<expr::CompiledExpression> arguments;
  ReductionOperation operation;
};

struct CompiledSortKey {
  expr::CompiledExpression expression;
  SortDirection direction = SortDirection::Ascending;
};

struct CompiledReducer {
  std::vector<CompiledReduction> reductions;
};
struct CompiledShortCircuitingReducer {
  // Every operation is `ShortCircuiting` (first, all or any).
  std::vector<CompiledReduction> reductions;
};
struct CompiledFilter {
  expr::CompiledExpression condition;
};
struct CompiledTransform {
  std::vector<expr::CompiledExpression> columns;
};
struct CompiledSort {
  std::vector<CompiledSortKey> key;
  std::optional<uint64_t> limit;
};
struct CompiledWindowedSort {
  expr::CompiledExpression windowed_key;
  std::vector<CompiledSortKey> other_key;
  std::optional<uint64_t> limit;
};
struct CompiledDistinct {
  std::vector<expr::CompiledExpression> on;
};
struct CompiledLimit {
  uint64_t limit = 0;
};
// A grouping over the reductions of its wrapped reducer.
struct CompiledGrouping {
  std::vector<expr::CompiledExpression> key;
  bool short_circuiting = false;  // the wrapped block was a ShortCircuitingReducer
  std::vector<CompiledReduction> reductions;
};
struct CompiledWindowedGrouping {
  expr::CompiledExpression windowed_key;
  std::vector<expr::CompiledExpression> other_key;
  bool short_circuiting = false;
  std::vector<CompiledReduction> reductions;
};
struct CompiledUnnest {
  expr::CompiledExpression elements;
};
struct CompiledGroupedLimit {
  std::vector<expr::CompiledExpression> key;
  std::vector<expr::CompiledExpression> value;
  uint64_t limit = 0;
  SortDirection direction = SortDirection::Ascending;
};
struct CompiledReverse {};
// Fill values as the gap-filling operators use them: null, a boolean or a decimal number, in block
// order; a fill value the block leaves out is the absent value in its place.
using CompiledFillValues = std::vector<value::Value>;
struct CompiledFill {
  TimestampRange range;
  uint64_t origin = 0;
  uint64_t interval = 0;
  CompiledFillValues fill_values;
};
struct CompiledWindowedFill {
  TimestampRange range;
  uint64_t origin = 0;
  uint64_t interval = 0;
  CompiledFillValues fill_values;
  SortDirection sort_direction = SortDirection::Ascending;
};
struct CompiledMemoize {
  std::string computation_key;
  uint64_t propagated_cols = 0;
};

// The kinds in the order the linker switches over them.
enum class CompiledBlockKind : uint8_t {
  Reducer = 0,
  ShortCircuitingReducer = 1,
  Filter = 2,
  Transform = 3,
  Sort = 4,
  WindowedSort = 5,
  Distinct = 6,
  Limit = 7,
  Grouping = 8,
  WindowedGrouping = 9,
  Unnest = 10,
  GroupedLimit = 11,
  Reverse = 12,
  Fill = 13,
  WindowedFill = 14,
  Memoize = 15,
};
// "Reducer", "ShortCircuitingReducer", ...
std::string_view compiled_block_kind_name(CompiledBlockKind kind);

struct CompiledBlock {
  // In CompiledBlockKind order.
  using Variant =
      std::variant<CompiledReducer, CompiledShortCircuitingReducer, CompiledFilter,
                   CompiledTransform, CompiledSort, CompiledWindowedSort, CompiledDistinct,
                   CompiledLimit, CompiledGrouping, CompiledWindowedGrouping, CompiledUnnest,
                   CompiledGroupedLimit, CompiledReverse, CompiledFill, CompiledWindowedFill,
                   CompiledMemoize>;
  Variant node;

  CompiledBlockKind kind() const { return static_cast<CompiledBlockKind>(node.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <class T>
  T& as() {
    return std::get<T>(node);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(node);
  }
};

// Links one expression against the columns of the block's input row and compiles it.
Result<expr::CompiledExpression> compile_row_expression(Expression expression);

// The value a fill value fills with: null, a boolean or a decimal number. Any other constant (a
// string, an array, an object, a number that does not fit a decimal) is an `ExecutionError`
// "not implemented: only reducer output types currently supported": plans also come from peers.
Result<value::Value> fill_value_from_constant(const expr::Constant& constant);

// Compiles the block's expressions, front to back; the first failure is returned unchanged and
// drops what was compiled. Fill values are converted here (`fill_value_from_constant`), so a
// fill block that links holds only values its operator can fill with. A sort without keys, a
// grouping over anything but a reducer and a short-circuiting reducer holding an ordinary
// operation are plans the planner never makes, but plans also come from peers: each is an
// `ExecutionError` ("keys must have at least one operation", "groupings are only supported over
// reductions", "cannot produce a short-circuiting reduction from a non-short-circuiting
// operation (Count)").
Result<CompiledBlock> compile_block(Block block);

// `compile_block` over the queue in order; the first failing block ends the list.
Result<std::vector<CompiledBlock>> compile_blocks(std::deque<Block> blocks);

}  // namespace oskel::queries
