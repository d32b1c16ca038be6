// Reverse: takes in its whole upstream before it hands anything on, as owned copies of the rows
// (the upstream reuses its buffers), then hands them to its sink last row first. Everything
// happens in one call, which answers finished; on an error or a stop the rows not yet handed on
// are dropped. The task is checked for every collected row, which is also where a working-set
// limit stops a large collection.

#include <algorithm>
#include <utility>

#include "operators.h"

namespace oskel::queries::linker_detail {

using value::RowAnswer;
using value::StreamStep;
using value::Value;

Result<RowAnswer> RowCollector::push_row(std::span<const Value> row) {
  OSKEL_TRY(task->check_budget());
  return collect(row);
}

Result<RowAnswer> RowCollector::push_encoded_row(value::EncodedRow&& row) {
  return value::dataframe_row_stage(reader, row.bytes(), *task,
                                    [this](std::span<const Value> r) { return collect(r); });
}

Result<RowAnswer> RowCollector::collect(std::span<const Value> row) {
  std::vector<Value> copy;
  copy.reserve(row.size());
  for (const Value& v : row) copy.push_back(v.to_owned());
  rows.push_back(std::move(copy));
  return RowAnswer::Continue;
}

namespace {

class ReverseOperator final : public Operator {
 public:
  ReverseOperator(Stream upstream, runtime::TaskExecutionContext task)
      : Operator(std::move(task)), upstream_(std::move(upstream)) {}

  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (done_) return StreamStep::Finished;
    done_ = true;
    RowCollector collector;
    collector.task = &task_;
    OSKEL_TRY(upstream_->run_to_completion(collector));
    std::reverse(collector.rows.begin(), collector.rows.end());
    for (std::vector<Value>& row : collector.rows) {
      std::vector<Value> handed = std::move(row);
      if (OSKEL_TRY(sink.push_row(handed)) == RowAnswer::Stop) return StreamStep::Stop;
    }
    return StreamStep::Finished;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    OSKEL_TRY(run_step(sink));
    return {};
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  Stream upstream_;
  bool done_ = false;
};

}  // namespace

Stream make_reverse(Stream upstream, runtime::TaskExecutionContext task) {
  return std::make_unique<ReverseOperator>(std::move(upstream), std::move(task));
}

}  // namespace oskel::queries::linker_detail
