#pragma once

// The records that planning produces and every later stage shares: the plan of one query (where
// its rows come from, the blocks applied to them, how a nested plan is placed), the options a
// query runs with, and the planned query handed to materialization.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/std/u128.h"
#include "oskel/value/expr/tree.h"

namespace oskel::queries {

enum class ScanDirection : uint8_t { Forwards = 0, Backwards = 1 };
// "forwards", "backwards".
std::string_view scan_direction_text(ScanDirection d);

// One end of an id range.
struct IdBound {
  enum class Kind : uint8_t { Unbounded = 0, Included = 1, Excluded = 2 };
  Kind kind = Kind::Unbounded;
  u128 id = 0;
  friend bool operator==(const IdBound&, const IdBound&) = default;
};
struct IdBounds {
  IdBound start;
  IdBound end;
  friend bool operator==(const IdBounds&, const IdBounds&) = default;
};

// The source columns a condition or projection reads; left unset by initial planning.
using SourceColumns = std::optional<std::vector<std::string>>;

// Reads the records of one named source.
struct ReadInput {
  std::string source;
  std::optional<Expression> condition;
  std::vector<Expression> projection;  // computed from each record
  std::vector<PlanDirective> directives;
  // Filled by the optimizer; unset after initial planning (except the scan direction, which
  // select planning chooses from order-sensitive aggregates).
  IdBounds bounds;
  std::optional<ScanDirection> scan_direction;
  SourceColumns condition_source;
  SourceColumns projection_source;
  // The member paths the source reads as raw-JSON columns (column k is path k); set once by the
  // optimizer for sources optimized for raw JSON.
  std::optional<std::vector<std::vector<std::string>>> sparse_accessors = std::nullopt;
  friend bool operator==(const ReadInput&, const ReadInput&) = default;
};

// Deletes records of one named source.
struct DeleteInput {
  std::string source;
  std::optional<Expression> condition;
  std::vector<PlanDirective> directives;
  IdBounds bounds;
  SourceColumns condition_source;
  std::optional<std::vector<std::vector<std::string>>> sparse_accessors = std::nullopt;
  friend bool operator==(const DeleteInput&, const DeleteInput&) = default;
};

// Runs a stored procedure.
struct ExecInput {
  std::string procedure;
  std::vector<Expression> arguments;
  uint64_t output_cols = 0;
  friend bool operator==(const ExecInput&, const ExecInput&) = default;
};

// One empty row.
struct NoSourceInput {
  friend bool operator==(const NoSourceInput&, const NoSourceInput&) = default;
};

struct QueryPlan;

// A nested plan whose rows arrive through a channel; only the optimizer builds one.
struct LayerInput {
  std::unique_ptr<QueryPlan> plan;  // never null in a built plan
  LayerInput() = default;
  explicit LayerInput(QueryPlan nested);
  LayerInput(const LayerInput& other);
  LayerInput(LayerInput&&) noexcept = default;
  LayerInput& operator=(const LayerInput& other);
  LayerInput& operator=(LayerInput&&) noexcept = default;
  ~LayerInput();
  friend bool operator==(const LayerInput& a, const LayerInput& b);
};

// Variant order: Read, Delete, Exec, No source, Layer.
using PlanInput = std::variant<ReadInput, DeleteInput, ExecInput, NoSourceInput, LayerInput>;

// How the sending side of a nested plan splits its rows.
struct NoPartitioning {
  friend bool operator==(const NoPartitioning&, const NoPartitioning&) = default;
};
struct UnconstrainedPartitioning {
  friend bool operator==(const UnconstrainedPartitioning&,
                         const UnconstrainedPartitioning&) = default;
};
struct IncrementalPartitioning {
  ScanDirection direction = ScanDirection::Forwards;
  friend bool operator==(const IncrementalPartitioning&, const IncrementalPartitioning&) = default;
};
struct WindowedPartitioning {
  u128 start = 0;
  u128 width = 0;
  ScanDirection direction = ScanDirection::Forwards;
  friend bool operator==(const WindowedPartitioning&, const WindowedPartitioning&) = default;
};
using Partitioning = std::variant<NoPartitioning, UnconstrainedPartitioning,
                                  IncrementalPartitioning, WindowedPartitioning>;

// Where a plan runs relative to the one that receives its rows; set only by the optimizer.
struct Placement {
  static constexpr uint8_t kSequentialMerge = 1;
  uint8_t merge_mode = 0;  // kSequentialMerge, anything else unordered
  Partitioning partitioning;
  std::optional<uint64_t> channel_capacity;
  bool sequential() const { return merge_mode == kSequentialMerge; }
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The option flags a query runs with, set from its directives.
struct QueryOptions {
  bool immediate = false;
  bool background = false;
  bool initial = false;
  bool nocache = false;
  friend bool operator==(const QueryOptions&, const QueryOptions&) = default;
};

struct QueryPlan {
  PlanInput input = NoSourceInput{};
  std::optional<Placement> placement;       // unset after initial planning
  std::deque<Block> blocks;                 // execution order, first block first
  std::vector<std::string> applied_passes;  // only when explained
  bool analyze = false;                     // the statement inside `explain analyze`
  QueryOptions options;
  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

enum class ExecutionMode : uint8_t { Normal = 0, ExplainAnalyze = 1, Remote = 2 };

struct PlannedQuery {
  QueryPlan plan;
  ExecutionMode mode = ExecutionMode::Normal;
  std::optional<uint64_t> fixed_now;  // the query's current time instead of the clock
};

}  // namespace oskel::queries
