#pragma once

// Record row stages: a record read's projection fused with the first stage of its pipeline. For
// every record that passed the condition the stage evaluates the projection into its reusable
// row buffer, checks the task's budget when its kind does, runs its downstream step with the
// projected row and clears the buffer on every path.
//
// One downstream kind per first stage that the linker can choose. A kind whose callee is an
// operator of its own (windowed grouping, gap filling, unnest, a composed stage, a second
// projection) reaches it through the `RowSink` interface, so that the record source knows
// nothing of those operators.
//
// Every stage answers an error, continue or stop. Short-circuiting kinds answer stop for the
// first row that arrives after their outcome was decided; the deciding row itself continues.

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/queries/records/record_reductions.h"
#include "oskel/queries/records/record_row.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/functions/key_tuple_set.h"
#include "oskel/value/functions/reduction_accumulators.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::queries {

using value::RowAnswer;
using value::RowSink;

// The read's compiled projection and its row buffer, allocated once per pipeline.
class Projection {
 public:
  Projection() = default;
  explicit Projection(std::vector<expr::CompiledExpression> columns)
      : columns_(std::move(columns)) {
    buffer_.reserve(columns_.size());
  }
  Projection(Projection&&) noexcept = default;
  Projection& operator=(Projection&&) noexcept = default;

  // Evaluates every column over the record row into the buffer.
  std::span<const Value> project(const RecordTask& task, std::span<const Value> row) {
    for (const auto& c : columns_) buffer_.push_back(evaluate_record_column(c, task, row));
    return buffer_;
  }
  void clear() { buffer_.clear(); }
  std::size_t width() const { return columns_.size(); }
  const std::vector<expr::CompiledExpression>& columns() const { return columns_; }

 private:
  std::vector<expr::CompiledExpression> columns_;
  std::vector<Value> buffer_;
};

// The shape every stage shares: project, check when the kind checks, hand on, clear.
template <class Downstream>
Result<RowAnswer> run_row_stage(Projection& projection, RecordTask& task,
                                std::span<const Value> record_row, Downstream& downstream) {
  struct Clear {
    Projection& p;
    ~Clear() { p.clear(); }
  } clear{projection};
  std::span<const Value> row = projection.project(task, record_row);
  if constexpr (Downstream::kChecks) OSKEL_TRY(task.check_budget());
  return downstream.take(task, row);
}

// ---- downstream kinds ----------------------------------------------------------------------------

// To the sink, unchecked (`row_stage_project_to_sink`, also for any hand-on callee: windowed
// grouping, gap filling, unnest, a composed stage, the data-frame writer).
struct ToSink {
  static constexpr bool kChecks = false;
  RowSink* sink;
  Result<RowAnswer> take(RecordTask&, std::span<const Value> row) { return sink->push_row(row); }
};

// The row limit: both reached through references so that the count survives records and steps.
struct RowLimit {
  std::uint64_t* limit;
  std::uint64_t* count;
};

// To the sink while fewer rows than the limit have passed (`row_stage_project_to_sink_checked`).
struct ToLimitedSink {
  static constexpr bool kChecks = true;
  RowLimit limit;
  RowSink* sink;
  Result<RowAnswer> take(RecordTask&, std::span<const Value> row) {
    if (*limit.count >= *limit.limit) return RowAnswer::Stop;
    ++*limit.count;
    return sink->push_row(row);
  }
};

// A second projection (a transform) that feeds the sink (`row_stage_project_to_projection`).
struct ToProjection {
  static constexpr bool kChecks = false;
  Projection second;
  RowSink* sink;
  Result<RowAnswer> take(RecordTask& task, std::span<const Value> row) {
    struct Clear {
      Projection& p;
      ~Clear() { p.clear(); }
    } clear{second};
    return sink->push_row(second.project(task, row));
  }
};

// Distinct by key (`row_stage_project_to_filtered_transform`): a key tuple already seen is
// dropped; a new one is kept, sets the produced flag and passes the row on.
struct ToDistinctByKey {
  static constexpr bool kChecks = true;
  std::vector<expr::CompiledExpression> keys;
  value::KeyTupleSet seen;
  std::vector<Value> scratch;
  bool* produced;
  RowSink* sink;
  Result<RowAnswer> take(RecordTask& task, std::span<const Value> row) {
    struct Clear {
      std::vector<Value>& v;
      ~Clear() { v.clear(); }
    } clear{scratch};
    for (const auto& k : keys) scratch.push_back(evaluate_record_column(k, task, row));
    if (seen.insert_if_absent(scratch)) return RowAnswer::Continue;
    *produced = true;
    return sink->push_row(row);
  }
};

// Distinct by the whole projected row (`row_stage_project_filter_to_sink`).
struct ToDistinctRow {
  static constexpr bool kChecks = false;
  value::KeyTupleSet seen;
  bool* produced;
  RowSink* sink;
  Result<RowAnswer> take(RecordTask&, std::span<const Value> row) {
    if (seen.insert_if_absent(row)) return RowAnswer::Continue;
    *produced = true;
    return sink->push_row(row);
  }
};

// Short-circuiting reductions (`row_stage_project_to_reductions`): every reduction sees the row;
// stop once every one of them was decided before it (one decided `first` does not end an `all`
// that is still open).
struct ToReportingReductions {
  static constexpr bool kChecks = true;
  std::vector<std::unique_ptr<ReportingReduction>> reductions;
  Result<RowAnswer> take(RecordTask& task, std::span<const Value> row) {
    bool all_decided = true;
    const EvaluationEnvironment env{task.now};
    for (auto& r : reductions) all_decided &= r->update_and_report(env, row);
    return all_decided && !reductions.empty() ? RowAnswer::Stop : RowAnswer::Continue;
  }
};

// A general reducer's reduction list (`row_stage_project_to_reduction_list`).
struct ToReductionList {
  static constexpr bool kChecks = true;
  std::vector<std::unique_ptr<RecordReduction>> reductions;
  Result<RowAnswer> take(RecordTask& task, std::span<const Value> row) {
    const EvaluationEnvironment env{task.now};
    for (auto& r : reductions) r->update(env, row);
    return RowAnswer::Continue;
  }
};

// One reduction of any kind over its arguments (`row_stage_project_to_reduction`): `Acc` is one
// kind's accumulator, or `value::Accumulator` holding any kind (then one dispatch per row). With
// `short_circuit`, stop at the first row that arrives after the reduction was decided; a decided
// reduction takes nothing more either way. The same row rule as the linker's single reducer.
template <class Acc>
struct ToReduction {
  static constexpr bool kChecks = true;
  std::vector<expr::CompiledExpression> arguments;
  Acc acc{};
  bool short_circuit = false;

  Result<RowAnswer> take(RecordTask& task, std::span<const Value> row) {
    const EvaluationEnvironment env{task.now};
    return on_accumulator(
        [&](auto& a) { return reduce_row(a, arguments, env, row, short_circuit); });
  }
  bool decided() const {
    return on_accumulator([](const auto& a) { return accumulator_decided(a); });
  }
  // The percentile's percentile is evaluated with `now`.
  Value result(std::optional<std::uint64_t> now = std::nullopt) {
    return on_accumulator(
        [&](auto& a) { return finish_accumulator(a, arguments, EvaluationEnvironment{now}); });
  }

 private:
  template <class F>
  decltype(auto) on_accumulator(F&& f) {
    if constexpr (std::is_same_v<Acc, value::Accumulator>) {
      return std::visit(f, acc);
    } else {
      return f(acc);
    }
  }
  template <class F>
  decltype(auto) on_accumulator(F&& f) const {
    if constexpr (std::is_same_v<Acc, value::Accumulator>) {
      return std::visit(f, acc);
    } else {
      return f(acc);
    }
  }
};

// `all` / `any` over the argument; with `short_circuit`, stop once the deciding value was held
// before the row.
struct ToAllAny : ToReduction<value::AllAnyAccumulator> {
  ToAllAny(expr::CompiledExpression argument, bool deciding, bool stops) {
    arguments.push_back(std::move(argument));
    acc = deciding ? value::AllAnyAccumulator::any() : value::AllAnyAccumulator::all();
    short_circuit = stops;
  }
};

// `first`: the first present argument, owned; with `short_circuit`, stop once it is held.
struct ToFirst : ToReduction<value::FirstAccumulator> {
  ToFirst(expr::CompiledExpression argument, bool stops) {
    arguments.push_back(std::move(argument));
    short_circuit = stops;
  }
};

// `last`: the last present argument, owned.
struct ToLast : ToReduction<value::LastAccumulator> {
  explicit ToLast(expr::CompiledExpression argument) { arguments.push_back(std::move(argument)); }
};

// `count`: rows whose argument is present; null counts.
struct ToCount : ToReduction<value::CountAccumulator> {
  explicit ToCount(expr::CompiledExpression argument) { arguments.push_back(std::move(argument)); }
};

// A copy of every projected row (`row_stage_project_to_value_list`); absent slots stay absent.
// Each copy is an independent tree: a projected value may view the record's text, which the
// producer reuses for the next record.
struct ToValueList {
  static constexpr bool kChecks = true;
  std::vector<std::vector<Value>> rows;
  Result<RowAnswer> take(RecordTask&, std::span<const Value> row) {
    std::vector<Value>& copy = rows.emplace_back();
    copy.reserve(row.size());
    for (const Value& v : row) copy.push_back(v.to_owned());
    return RowAnswer::Continue;
  }
};

// A projection with its downstream: what a producer calls per record.
template <class Downstream>
struct RowStage {
  Projection projection;
  Downstream downstream;
  Result<RowAnswer> operator()(RecordTask& task, std::span<const Value> record_row) {
    return run_row_stage(projection, task, record_row, downstream);
  }
};

// ---- sort keys -----------------------------------------------------------------------------------

// The compiled key is the linker's (`CompiledSortKey`, with the block's `SortDirection`).
struct EvaluatedSortKey {
  Value value;  // owned, or absent
  SortDirection direction;
};

// One evaluated key per compiled key, in key order. Never fails.
std::vector<EvaluatedSortKey> evaluate_sort_keys(std::span<const CompiledSortKey> keys,
                                                 const RecordTask& task,
                                                 std::span<const Value> row);

}  // namespace oskel::queries
