// The operators that pass rows on one by one: filter, transform and limit.

#include <utility>

#include "operators.h"

namespace oskel::queries::linker_detail {

using value::RowAnswer;
using value::StreamStep;
using value::Value;

Result<RowAnswer> ValueStage::take_frame(value::DataFrameRow row) {
  struct Clear {
    std::vector<Value>& v;
    ~Clear() { v.clear(); }
  } clear{reader_.values};
  value::TapePool::Cursor cursor = reader_.pool.cursor();
  std::span<const Value> decoded =
      OSKEL_TRY(value::dataframe_read_row(row.bytes(), cursor, reader_.values));
  return take_values(decoded);
}

namespace {

// An operator whose whole work is one stage between its upstream and the sink: each step runs
// the upstream into the stage, which hands on (or drops) the rows.
template <class Stage>
class StageOperator final : public value::RowStream {
 public:
  StageOperator(Stream upstream, Stage stage)
      : upstream_(std::move(upstream)), stage_(std::move(stage)) {}

  Result<StreamStep> step(value::RowSink& sink) override {
    stage_.down = &sink;
    return upstream_->step(stage_);
  }
  Result<void> run(value::RowSink& sink) override {
    stage_.down = &sink;
    return upstream_->run(stage_);
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  Stream upstream_;
  Stage stage_;
};

// Hands on the rows whose condition holds.
struct FilterStage final : ValueStage {
  FilterStage(expr::CompiledExpression c, std::optional<uint64_t> n)
      : condition(std::move(c)), now(n) {}
  Result<RowAnswer> take_values(std::span<const Value> row) override {
    if (!holds(condition.evaluate(now, row))) return RowAnswer::Continue;
    return down->take_values(row);
  }
  expr::CompiledExpression condition;
  std::optional<uint64_t> now;
  value::RowSink* down = nullptr;
};

// Hands on the row of the columns computed from each row.
struct TransformStage final : ValueStage {
  TransformStage(std::vector<expr::CompiledExpression> c, std::optional<uint64_t> n)
      : columns(std::move(c)), now(n) {
    buffer.reserve(columns.size());
  }
  Result<RowAnswer> take_values(std::span<const Value> row) override {
    struct Clear {
      std::vector<Value>& v;
      ~Clear() { v.clear(); }
    } clear{buffer};
    for (const auto& c : columns) buffer.push_back(c.evaluate(now, row));
    return down->take_values(buffer);
  }
  std::vector<expr::CompiledExpression> columns;
  std::optional<uint64_t> now;
  std::vector<Value> buffer;
  value::RowSink* down = nullptr;
};

// Passes the first `limit` rows and then ends its upstream: the row that reaches the limit
// stops the upstream at once, so nothing past it is read.
class LimitOperator final : public value::RowStream {
 public:
  LimitOperator(Stream upstream, uint64_t limit) : upstream_(std::move(upstream)) {
    stage_.limit = limit;
  }

  Result<StreamStep> step(value::RowSink& sink) override {
    if (stage_.passed >= stage_.limit) return StreamStep::Finished;
    stage_.down = &sink;
    stage_.down_answer = RowAnswer::Continue;
    StreamStep s = OSKEL_TRY(upstream_->step(stage_));
    if (s == StreamStep::Stop) {
      // The stop may be the limit's own: the sink's answer is what the caller is told.
      return stage_.down_answer == RowAnswer::Stop ? StreamStep::Stop : StreamStep::Continue;
    }
    return s;
  }
  Result<void> run(value::RowSink& sink) override {
    if (stage_.passed >= stage_.limit) return {};
    stage_.down = &sink;
    return upstream_->run(stage_);
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  struct Stage final : ValueStage {
    Result<RowAnswer> take_values(std::span<const Value> row) override {
      if (passed >= limit) return RowAnswer::Stop;
      ++passed;
      down_answer = OSKEL_TRY(down->take_values(row));
      return passed >= limit ? RowAnswer::Stop : down_answer;
    }
    uint64_t limit = 0;
    uint64_t passed = 0;
    RowAnswer down_answer = RowAnswer::Continue;
    value::RowSink* down = nullptr;
  };
  Stream upstream_;
  Stage stage_;
};

}  // namespace

Stream make_filter(Stream upstream, CompiledFilter block, const QueryRuntime& runtime) {
  return std::make_unique<StageOperator<FilterStage>>(
      std::move(upstream), FilterStage(std::move(block.condition), runtime.now));
}

Stream make_transform(Stream upstream, CompiledTransform block, const QueryRuntime& runtime) {
  return std::make_unique<StageOperator<TransformStage>>(
      std::move(upstream), TransformStage(std::move(block.columns), runtime.now));
}

Stream make_limit(Stream upstream, CompiledLimit block) {
  return std::make_unique<LimitOperator>(std::move(upstream), block.limit);
}

}  // namespace oskel::queries::linker_detail
