// The reducers: terminal operators that consume their whole upstream (or, short-circuiting, as
// much of it as decides them) in their first step and then emit exactly one row. Every later
// step reports finished at once.

#include <type_traits>
#include <utility>
#include <variant>

#include "operators.h"
#include "oskel/queries/linker/source_pump.h"

namespace oskel::queries::linker_detail {

using value::RowAnswer;
using value::StreamStep;
using value::Value;

namespace {

// The shared shape: the state is taken by the first step; the stage gets every row; the row of
// results goes to the sink, whose answer does not matter.
template <class Stage>
class TerminalOperator final : public Operator {
 public:
  TerminalOperator(Stream upstream, Stage stage, runtime::TaskExecutionContext task)
      : Operator(std::move(task)), upstream_(std::move(upstream)), stage_(std::move(stage)) {
    stage_->task = &task_;
  }

  Result<StreamStep> run_step(value::RowSink& sink) override {
    OSKEL_TRY(run_to_completion(sink));
    return StreamStep::Finished;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    if (!stage_) return {};
    Stage stage = std::move(*stage_);
    stage_.reset();
    OSKEL_TRY(run_scan_to_completion(*upstream_, stage, task_));
    std::vector<Value> row = stage.results();
    OSKEL_TRY(sink.push_row(row));
    return {};
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  Stream upstream_;
  std::optional<Stage> stage_;
};

struct ReductionsStage final : ValueStage {
  ReductionsStage(std::vector<BoxedRowReduction> r, std::optional<uint64_t> now, bool short_circuit)
      : reductions(std::move(r)), env{now}, short_circuit(short_circuit) {}
  ReductionsStage(ReductionsStage&&) noexcept = default;
  ReductionsStage& operator=(ReductionsStage&&) noexcept = default;

  Result<RowAnswer> push_row(std::span<const Value> row) override {
    OSKEL_TRY(task->check_budget());
    if (!short_circuit) {
      for (auto& r : reductions) r->update(env, row);
      return RowAnswer::Continue;
    }
    // Every reduction sees the row; the input ends only once all of them were decided before
    // it, since a reduction still open would otherwise miss the rows after.
    bool decided = true;
    for (auto& r : reductions) decided = r->update_and_report(env, row) && decided;
    return decided ? RowAnswer::Stop : RowAnswer::Continue;
  }
  std::vector<Value> results() {
    std::vector<Value> row;
    row.reserve(reductions.size());
    for (auto& r : reductions) row.push_back(r->result());
    return row;
  }

  std::vector<BoxedRowReduction> reductions;
  runtime::TaskExecutionContext* task = nullptr;  // the operator's
  EvaluationEnvironment env;
  bool short_circuit;
};

// The cell of a column past a row's end.
const Value kAbsentCell = Value::absent();

// The reducer specialised to one reduction: its accumulator inline, no dynamic call per row.
// With `stops` (the short-circuiting reducer) the input ends at the first row before which the
// accumulator was decided; that row is not applied.
template <class Acc>
struct SingleReductionStage final : ValueStage {
  SingleReductionStage(std::vector<expr::CompiledExpression> a, Acc acc,
                       std::optional<uint64_t> now, bool stops)
      : arguments(std::move(a)), accumulator(std::move(acc)), env{now}, stops(stops) {
    if constexpr (std::is_same_v<Acc, value::PercentileAccumulator>) {
      if (!arguments.empty()) value_column = arguments[0].root().column_read();
      if (arguments.size() > 2) weight_column = arguments[2].root().column_read();
      reads_cells = value_column && (arguments.size() <= 2 || weight_column);
    }
    if constexpr (std::is_same_v<Acc, value::CountDistinctAccumulator>) {
      if (arguments.size() == 1) value_column = arguments[0].root().column_read();
      reads_cells = value_column.has_value();
    }
  }
  SingleReductionStage(SingleReductionStage&&) noexcept = default;
  SingleReductionStage& operator=(SingleReductionStage&&) noexcept = default;

  Result<RowAnswer> push_row(std::span<const Value> row) override {
    OSKEL_TRY(task->check_budget());
    if constexpr (std::is_same_v<Acc, value::PercentileAccumulator>) {
      // The root of a split percentile takes a value and its weight from every partial row.
      if (reads_cells) {
        const Value& v = cell_at(row, *value_column);
        if (weight_column) {
          accumulator.add(v, cell_at(row, *weight_column));
        } else {
          accumulator.add_unit(v);
        }
        return RowAnswer::Continue;
      }
    }
    if constexpr (std::is_same_v<Acc, value::CountDistinctAccumulator>) {
      // A distinct count of a bare column (the root of a parallel one) probes with the cell
      // itself: it is copied only when new.
      if (reads_cells) {
        accumulator.add(cell_at(row, *value_column));
        return RowAnswer::Continue;
      }
    }
    return reduce_row(accumulator, arguments, env, row, stops);
  }
  std::vector<Value> results() {
    std::vector<Value> row;
    row.push_back(finish_accumulator(accumulator, arguments, env));
    return row;
  }

  std::vector<expr::CompiledExpression> arguments;
  Acc accumulator;
  runtime::TaskExecutionContext* task = nullptr;  // the operator's
  EvaluationEnvironment env;
  bool stops;
  // A percentile whose value (and weight, when it has one) are bare columns, or a distinct count
  // of a bare column, reads their cells off the row, as evaluating them would give them.
  std::optional<uint64_t> value_column;
  std::optional<uint64_t> weight_column;
  bool reads_cells = false;

 private:
  static const Value& cell_at(std::span<const Value> row, uint64_t column) {
    return column < row.size() ? row[column] : kAbsentCell;
  }
};

}  // namespace

Stream make_reducer(Stream upstream, std::vector<BoxedRowReduction> reductions,
                    runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  return std::make_unique<TerminalOperator<ReductionsStage>>(
      std::move(upstream), ReductionsStage(std::move(reductions), runtime.now, false),
      std::move(task));
}

Stream make_short_circuit_reducer(Stream upstream, std::vector<BoxedRowReduction> reductions,
                                  runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  return std::make_unique<TerminalOperator<ReductionsStage>>(
      std::move(upstream), ReductionsStage(std::move(reductions), runtime.now, true),
      std::move(task));
}

Result<Stream> make_single_reducer(Stream upstream, CompiledReduction reduction, bool stops,
                                   runtime::TaskExecutionContext task,
                                   const QueryRuntime& runtime) {
  value::Accumulator empty = OSKEL_TRY(empty_accumulator(reduction));
  return std::visit(
      [&](auto& acc) -> Stream {
        using Acc = std::decay_t<decltype(acc)>;
        using Stage = SingleReductionStage<Acc>;
        return std::make_unique<TerminalOperator<Stage>>(
            std::move(upstream),
            Stage(std::move(reduction.arguments), std::move(acc), runtime.now, stops),
            std::move(task));
      },
      empty);
}

}  // namespace oskel::queries::linker_detail
