#pragma once

// The consumer kinds of the chunk row projection: the first stage of a pipeline over a column
// span, fused into the projection. Each kind is a final class whose `consume` the projection
// calls directly; the state a kind works on is built with the pipeline and borrowed here. Kinds
// that call a sink take its type as a parameter: `value::RowSink` reaches it through its table of
// functions, a final sink type is called directly.
//
// Every kind but the row sink, the stage call and the transform checks the task context once per
// row before anything else. Expressions are `RowExpression`s; reductions and row accumulators
// receive the task's evaluation environment (`Handle`) with the row.

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "oskel/columns/project/row_expression.h"
#include "oskel/columns/project/short_circuit_accumulator.h"
#include "oskel/columns/read/chunk/chunk_row_consumer.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/key_tuple_set.h"
#include "oskel/value/functions/numeric_sum.h"
#include "oskel/value/functions/reduction_accumulators.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/value/value.h"

namespace oskel::columns {

using value::Value;
using Row = std::span<const Value>;

// --- kinds that hand rows on -------------------------------------------------------------------

template <class Sink = value::RowSink>
class RowSinkConsumer final {
 public:
  explicit RowSinkConsumer(Sink& sink) : sink_(&sink) {}
  Result<RowAnswer> consume(Row row) { return sink_->push_row(row); }

 private:
  Sink* sink_;
};

// Passes rows while the count is below the limit; the row that finds the limit reached is not
// passed and stops the read. Limit and count belong to the pipeline.
template <class Sink = value::RowSink>
class RowLimitConsumer final {
 public:
  RowLimitConsumer(const std::uint64_t& limit, std::uint64_t& count,
                   runtime::TaskExecutionContext& task, Sink& sink)
      : limit_(&limit), count_(&count), task_(&task), sink_(&sink) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    if (*count_ >= *limit_) return RowAnswer::Stop;
    ++*count_;
    return sink_->push_row(row);
  }

 private:
  const std::uint64_t* limit_;
  std::uint64_t* count_;
  runtime::TaskExecutionContext* task_;
  Sink* sink_;
};

// A stage with its own chunk-row operation (windowed grouping, fill, filter, unnest, memoize
// recording). The stage checks the task context itself.
template <class S>
concept ChunkRowStage = requires(S& s, Row row) {
  { s.consume_chunk_row(row) } -> std::same_as<Result<RowAnswer>>;
};

// The same behind a table of functions, for stages linked at run time.
class BoxedChunkRowStage {
 public:
  virtual ~BoxedChunkRowStage() = default;
  virtual Result<RowAnswer> consume_chunk_row(Row row) = 0;
};

template <ChunkRowStage Stage>
class StageCallConsumer final {
 public:
  explicit StageCallConsumer(Stage& stage) : stage_(&stage) {}
  Result<RowAnswer> consume(Row row) { return stage_->consume_chunk_row(row); }

 private:
  Stage* stage_;
};

// The state of a distinct step: its key expressions, the scratch key row (empty between rows),
// the set of key tuples seen and whether a row was passed.
template <RowExpression Expr>
struct DistinctState {
  std::vector<Expr> keys;
  std::vector<Value> scratch;
  value::KeyTupleSet seen;
  bool row_passed = false;
};

// Passes a row when its key tuple is new.
template <RowExpression Expr, class Sink = value::RowSink>
class DistinctConsumer final {
 public:
  DistinctConsumer(DistinctState<Expr>& state, runtime::TaskExecutionContext& task, Sink& sink)
      : state_(&state), task_(&task), sink_(&sink) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    DistinctState<Expr>& s = *state_;
    for (const Expr& k : s.keys) s.scratch.push_back(k.evaluate(row));
    bool present = s.seen.insert_if_absent(s.scratch);
    s.scratch.clear();
    if (present) return RowAnswer::Continue;
    s.row_passed = true;
    return sink_->push_row(row);
  }

 private:
  DistinctState<Expr>* state_;
  runtime::TaskExecutionContext* task_;
  Sink* sink_;
};

// Evaluates the output expressions into a reused output row and passes it on.
template <RowExpression Expr, class Sink = value::RowSink>
class TransformConsumer final {
 public:
  TransformConsumer(const std::vector<Expr>& outputs, std::vector<Value>& output_row, Sink& sink)
      : outputs_(&outputs), output_row_(&output_row), sink_(&sink) {}
  Result<RowAnswer> consume(Row row) {
    for (const Expr& e : *outputs_) output_row_->push_back(e.evaluate(row));
    auto answer = sink_->push_row(*output_row_);
    output_row_->clear();
    return answer;
  }

 private:
  const std::vector<Expr>* outputs_;
  std::vector<Value>* output_row_;
  Sink* sink_;
};

// --- reductions ------------------------------------------------------------------------------

// A short-circuiting reduction: its row update answers whether it is decided.
template <class R, class Handle>
concept ShortCircuitingReduction = requires(R& r, const Handle& h, Row row) {
  { r.update(h, row) } -> std::same_as<bool>;
};

// Every reduction sees the row; the read stops after a row before which every one of them was
// decided (a decided `first` does not end an `all` that is still open).
template <class Reduction, class Handle>
requires ShortCircuitingReduction<Reduction, Handle>
class ShortCircuitReductionsConsumer final {
 public:
  ShortCircuitReductionsConsumer(std::vector<std::unique_ptr<Reduction>>& reductions,
                                 const Handle& handle, runtime::TaskExecutionContext& task)
      : reductions_(&reductions), handle_(&handle), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    bool all_decided = true;
    for (auto& r : *reductions_) all_decided &= r->update(*handle_, row);
    return all_decided && !reductions_->empty() ? RowAnswer::Stop : RowAnswer::Continue;
  }

 private:
  std::vector<std::unique_ptr<Reduction>>* reductions_;
  const Handle* handle_;
  runtime::TaskExecutionContext* task_;
};

// One short-circuiting `all` or `any`: stops at the first row after the deciding value.
template <RowExpression Expr>
class ShortCircuitAllAnyConsumer final {
 public:
  ShortCircuitAllAnyConsumer(const Expr& argument, ShortCircuitAccumulator& acc,
                             runtime::TaskExecutionContext& task)
      : argument_(&argument), acc_(&acc), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    Value v = argument_->evaluate(row);
    return short_circuit_accumulate(*acc_, v) ? RowAnswer::Stop : RowAnswer::Continue;
  }

 private:
  const Expr* argument_;
  ShortCircuitAccumulator* acc_;
  runtime::TaskExecutionContext* task_;
};

// One short-circuiting `first`: keeps the first present value and stops at the next row, which
// is not evaluated.
template <RowExpression Expr>
class ShortCircuitFirstConsumer final {
 public:
  ShortCircuitFirstConsumer(const Expr& argument, value::FirstAccumulator& acc,
                            runtime::TaskExecutionContext& task)
      : argument_(&argument), acc_(&acc), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    if (acc_->decided()) return RowAnswer::Stop;
    acc_->add(argument_->evaluate(row));
    return RowAnswer::Continue;
  }

 private:
  const Expr* argument_;
  value::FirstAccumulator* acc_;
  runtime::TaskExecutionContext* task_;
};

// Several boxed reductions (the reducer's list), each updated with the whole row.
template <class Handle>
class ReductionsConsumer final {
 public:
  ReductionsConsumer(std::vector<std::unique_ptr<value::BoxedReduction<Handle>>>& reductions,
                     const Handle& handle, runtime::TaskExecutionContext& task)
      : reductions_(&reductions), handle_(&handle), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    for (auto& r : *reductions_) r->update(*handle_, row);
    return RowAnswer::Continue;
  }

 private:
  std::vector<std::unique_ptr<value::BoxedReduction<Handle>>>* reductions_;
  const Handle* handle_;
  runtime::TaskExecutionContext* task_;
};

// An accumulator fed whole rows (weighted value counts, distinct counts).
template <class A, class Handle>
concept RowAccumulator = requires(A& a, const Handle& h, Row row) {
  a.add(h, row);
};

template <class Acc, class Handle>
requires RowAccumulator<Acc, Handle>
class RowAccumulatorConsumer final {
 public:
  RowAccumulatorConsumer(Acc& acc, const Handle& handle, runtime::TaskExecutionContext& task)
      : acc_(&acc), handle_(&handle), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    acc_->add(*handle_, row);
    return RowAnswer::Continue;
  }

 private:
  Acc* acc_;
  const Handle* handle_;
  runtime::TaskExecutionContext* task_;
};

// How a value reaches an accumulator fed one value per row: the running sum adds it, the
// all/any accumulator takes it (its decided answer is not used here), and any other accumulator
// (minimum and maximum) is updated with it.
inline void accumulate_value(value::NumericSum& sum, Value v) { sum.add(std::move(v)); }
inline void accumulate_value(ShortCircuitAccumulator& acc, Value v) {
  (void)short_circuit_accumulate(acc, v);
}
template <class A>
requires requires(A& a, Value v) { a.update(std::move(v)); }
void accumulate_value(A& acc, Value v) { acc.update(std::move(v)); }
// The reduction accumulators of every kind fed one value per row.
template <class A>
requires requires(A& a, Value v) { a.add(std::move(v)); }
void accumulate_value(A& acc, Value v) { acc.add(std::move(v)); }

template <RowExpression Expr, class Acc>
class EvaluateAccumulateConsumer final {
 public:
  EvaluateAccumulateConsumer(const Expr& argument, Acc& acc, runtime::TaskExecutionContext& task)
      : argument_(&argument), acc_(&acc), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    accumulate_value(*acc_, argument_->evaluate(row));
    return RowAnswer::Continue;
  }

 private:
  const Expr* argument_;
  Acc* acc_;
  runtime::TaskExecutionContext* task_;
};

// The last present value of the argument, owned.
template <RowExpression Expr>
class LastConsumer final {
 public:
  LastConsumer(const Expr& argument, value::LastAccumulator& acc,
               runtime::TaskExecutionContext& task)
      : argument_(&argument), acc_(&acc), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    acc_->add(argument_->evaluate(row));
    return RowAnswer::Continue;
  }

 private:
  const Expr* argument_;
  value::LastAccumulator* acc_;
  runtime::TaskExecutionContext* task_;
};

// The number of rows where the argument is present (null counts).
template <RowExpression Expr>
class CountConsumer final {
 public:
  CountConsumer(const Expr& argument, value::CountAccumulator& acc,
                runtime::TaskExecutionContext& task)
      : argument_(&argument), acc_(&acc), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    acc_->add(argument_->evaluate(row));
    return RowAnswer::Continue;
  }

 private:
  const Expr* argument_;
  value::CountAccumulator* acc_;
  runtime::TaskExecutionContext* task_;
};

// The first present value of the argument, owned; later rows are read but not evaluated.
template <RowExpression Expr>
class FirstConsumer final {
 public:
  FirstConsumer(const Expr& argument, value::FirstAccumulator& acc,
                runtime::TaskExecutionContext& task)
      : argument_(&argument), acc_(&acc), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    if (acc_->wants_value()) acc_->add(argument_->evaluate(row));
    return RowAnswer::Continue;
  }

 private:
  const Expr* argument_;
  value::FirstAccumulator* acc_;
  runtime::TaskExecutionContext* task_;
};

// Owned copies of every row, absent slots kept absent.
class RowCollectorConsumer final {
 public:
  RowCollectorConsumer(std::vector<std::vector<Value>>& rows, runtime::TaskExecutionContext& task)
      : rows_(&rows), task_(&task) {}
  Result<RowAnswer> consume(Row row) {
    OSKEL_TRY(task_->check_budget());
    std::vector<Value>& copy = rows_->emplace_back();
    copy.reserve(row.size());
    for (const Value& v : row) copy.push_back(v.is_absent() ? Value::absent() : v.to_owned());
    return RowAnswer::Continue;
  }

 private:
  std::vector<std::vector<Value>>* rows_;
  runtime::TaskExecutionContext* task_;
};

}  // namespace oskel::columns
