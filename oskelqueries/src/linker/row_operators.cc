// The operators that pass rows on one by one: filter, transform and limit.
//
// Filter may drop every row of an upstream step, so its step keeps pulling until a row passed
// or the upstream finished: a consumer pulling step by step never gets an unfinished step that
// delivered nothing. Transform emits one row per row and checks its task once per step. Limit
// runs one upstream step per step and hands encoded rows on undecoded.

#include <utility>

#include "operators.h"
#include "oskel/queries/linker/counted_rows.h"

namespace oskel::queries::linker_detail {

using value::RowAnswer;
using value::StreamStep;
using value::Value;

Result<RowAnswer> ValueStage::push_encoded_row(value::EncodedRow&& row) {
  struct Clear {
    std::vector<Value>& v;
    ~Clear() { v.clear(); }
  } clear{reader_.values};
  value::TapePool::Cursor cursor = reader_.pool.cursor();
  std::span<const Value> decoded =
      OSKEL_TRY(value::dataframe_read_row(row.bytes(), cursor, reader_.values));
  return push_row(decoded);
}

namespace {

// A budget that is never spent: for stages whose task is checked once per step instead.
struct NoBudget {
  Result<void> check_budget() { return {}; }
};

// Hands on the rows whose condition is the boolean true, checking the task for every row.
struct FilterStage final : value::RowSink {
  explicit FilterStage(expr::CompiledExpression c) : condition(std::move(c)) {}
  Result<RowAnswer> push_row(std::span<const Value> row) override {
    OSKEL_TRY(task->check_budget());
    return pass(row);
  }
  // Decoded once into the stage's reusable slots.
  Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    return value::dataframe_row_stage(reader, row.bytes(), *task,
                                      [this](std::span<const Value> r) { return pass(r); });
  }
  Result<RowAnswer> pass(std::span<const Value> row) {
    if (!condition.holds(now, row)) return RowAnswer::Continue;
    emitted = true;
    return down->push_row(row);
  }

  expr::CompiledExpression condition;
  std::optional<uint64_t> now;
  runtime::TaskExecutionContext* task = nullptr;
  value::DataFrameRowReader reader;
  bool emitted = false;
  value::RowSink* down = nullptr;
};

class FilterOperator final : public PullingOperator<FilterStage> {
 public:
  FilterOperator(Stream upstream, expr::CompiledExpression condition,
                 runtime::TaskExecutionContext task, std::optional<uint64_t> now)
      : PullingOperator(std::move(upstream), std::move(task), FilterStage(std::move(condition))) {
    stage_.now = now;
  }
};

// Hands on the row of the columns computed from each row.
class TransformOperator final : public Operator {
 public:
  TransformOperator(Stream upstream, std::vector<expr::CompiledExpression> columns,
                    runtime::TaskExecutionContext task, std::optional<uint64_t> now)
      : Operator(std::move(task)), upstream_(std::move(upstream)) {
    stage_.columns = std::move(columns);
    stage_.now = now;
  }

  Result<StreamStep> run_step(value::RowSink& sink) override {
    OSKEL_TRY(task_.check_budget());
    stage_.down = &sink;
    return upstream_->run_step(stage_);
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  struct Stage final : value::RowSink {
    Result<RowAnswer> push_row(std::span<const Value> row) override {
      struct Clear {
        std::vector<Value>& v;
        ~Clear() { v.clear(); }
      } clear{buffer};
      for (const auto& c : columns) buffer.push_back(c.evaluate(now, row));
      return down->push_row(buffer);
    }
    Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
      NoBudget none;
      return value::dataframe_row_stage(reader, row.bytes(), none,
                                        [this](std::span<const Value> r) { return push_row(r); });
    }

    std::vector<expr::CompiledExpression> columns;
    std::optional<uint64_t> now;
    std::vector<Value> buffer;
    value::DataFrameRowReader reader;
    value::RowSink* down = nullptr;
  };
  Stream upstream_;
  Stage stage_;
};

// Passes the first `limit` rows and then ends its upstream: the row that reaches the limit
// stops the upstream at once, so nothing past it is read (the n-th row itself is delivered, so
// no row is lost). Encoded rows are counted and handed on as they came.
class LimitOperator final : public Operator {
 public:
  LimitOperator(Stream upstream, uint64_t limit, runtime::TaskExecutionContext task)
      : Operator(std::move(task)),
        upstream_(std::move(upstream)),
        counted_(dynamic_cast<CountedRowSource*>(upstream_.get())) {
    stage_.limit = limit;
    stage_.task = &task_;
  }

  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (stage_.passed >= stage_.limit) return StreamStep::Finished;
    stage_.down = &sink;
    stage_.down_answer = RowAnswer::Continue;
    const StreamStep s = OSKEL_TRY(upstream_->run_step(stage_));
    if (s == StreamStep::Stop) {
      // The stop may be the limit's own: the sink's answer is what the caller is told.
      return stage_.down_answer == RowAnswer::Stop ? StreamStep::Stop : StreamStep::Continue;
    }
    return s;
  }
  // An upstream whose own loop counts its rows runs straight into the sink, ending with the row
  // that reaches the limit; for any other the stage stops the upstream's loop at the limit (or
  // when the sink stops). Either way the run reads exactly the rows stepping would.
  Result<void> run_to_completion(value::RowSink& sink) override {
    if (stage_.passed >= stage_.limit) return {};
    if (counted_ != nullptr) {
      stage_.passed += OSKEL_TRY(counted_->run_counted(sink, stage_.limit - stage_.passed));
      return {};
    }
    stage_.down = &sink;
    stage_.down_answer = RowAnswer::Continue;
    return upstream_->run_to_completion(stage_);
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  struct Stage final : value::RowSink {
    Result<RowAnswer> push_row(std::span<const Value> row) override {
      OSKEL_TRY(task->check_budget());
      if (passed >= limit) return RowAnswer::Stop;
      ++passed;
      down_answer = OSKEL_TRY(down->push_row(row));
      return passed >= limit ? RowAnswer::Stop : down_answer;
    }
    // On every path but the hand-over the row is released when it goes out of scope here.
    Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
      OSKEL_TRY(task->check_budget());
      if (passed >= limit) return RowAnswer::Stop;
      ++passed;
      down_answer = OSKEL_TRY(down->push_encoded_row(std::move(row)));
      return passed >= limit ? RowAnswer::Stop : down_answer;
    }
    uint64_t limit = 0;
    uint64_t passed = 0;
    RowAnswer down_answer = RowAnswer::Continue;
    runtime::TaskExecutionContext* task = nullptr;
    value::RowSink* down = nullptr;
  };
  Stream upstream_;
  CountedRowSource* counted_;  // the upstream, when its own loop counts its rows
  Stage stage_;
};

}  // namespace

Stream make_filter(Stream upstream, CompiledFilter block, runtime::TaskExecutionContext task,
                   const QueryRuntime& runtime) {
  return std::make_unique<FilterOperator>(std::move(upstream), std::move(block.condition),
                                          std::move(task), runtime.now);
}

Stream make_transform(Stream upstream, CompiledTransform block, runtime::TaskExecutionContext task,
                      const QueryRuntime& runtime) {
  return std::make_unique<TransformOperator>(std::move(upstream), std::move(block.columns),
                                             std::move(task), runtime.now);
}

Stream make_limit(Stream upstream, CompiledLimit block, runtime::TaskExecutionContext task) {
  return std::make_unique<LimitOperator>(std::move(upstream), block.limit, std::move(task));
}

}  // namespace oskel::queries::linker_detail
