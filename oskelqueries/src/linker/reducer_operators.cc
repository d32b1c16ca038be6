// The reducers: terminal operators that consume their whole upstream (or, short-circuiting, as
// much of it as decides them) in their first step and then emit exactly one row. Every later
// step reports finished at once.

#include <utility>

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

struct FirstStage final : ValueStage {
  FirstStage(expr::CompiledExpression a, std::optional<uint64_t> n)
      : argument(std::move(a)), now(n) {}
  FirstStage(FirstStage&&) noexcept = default;
  FirstStage& operator=(FirstStage&&) noexcept = default;

  Result<RowAnswer> push_row(std::span<const Value> row) override {
    OSKEL_TRY(task->check_budget());
    if (held.is_present()) return RowAnswer::Stop;
    Value v = argument.evaluate(now, row);
    if (v.is_present()) held = std::move(v).into_owned_tree();
    return RowAnswer::Continue;
  }
  std::vector<Value> results() {
    std::vector<Value> row;
    row.push_back(std::exchange(held, Value::absent()));
    return row;
  }

  expr::CompiledExpression argument;
  runtime::TaskExecutionContext* task = nullptr;  // the operator's
  std::optional<uint64_t> now;
  Value held = Value::absent();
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

Stream make_first(Stream upstream, expr::CompiledExpression argument,
                  runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  return std::make_unique<TerminalOperator<FirstStage>>(
      std::move(upstream), FirstStage(std::move(argument), runtime.now), std::move(task));
}

}  // namespace oskel::queries::linker_detail
