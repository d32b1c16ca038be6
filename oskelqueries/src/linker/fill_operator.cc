// Fill: collects its whole upstream, then hands the rows on in timestamp order with a fill row for
// every step of the range the rows leave out. Everything happens in one call, which answers
// finished; the grid is computed before the upstream runs, so a range without u64 steps fails
// before any row is read. Rows with equal timestamps are all kept, in arrival order. The task is
// checked for every collected row (where a working-set limit stops a large collection) and for
// every fill row.

#include <algorithm>
#include <utility>

#include "fill_walk.h"
#include "operators.h"

namespace oskel::queries::linker_detail {

using value::RowAnswer;
using value::StreamStep;
using value::Value;

namespace {

// Files an owned copy of every row under its timestamp; a row without one fails the run before
// anything is filed.
struct FillCollector final : value::RowSink {
  Result<RowAnswer> push_row(std::span<const Value> row) override {
    OSKEL_TRY(task->check_budget());
    return collect(row);
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    return value::dataframe_row_stage(reader, row.bytes(), *task,
                                      [this](std::span<const Value> r) { return collect(r); });
  }
  Result<RowAnswer> collect(std::span<const Value> row) {
    const uint64_t ts = OSKEL_TRY(fill_timestamp(row));
    std::vector<Value> copy;
    copy.reserve(row.size());
    for (const Value& v : row) copy.push_back(v.to_owned());
    rows.emplace_back(ts, std::move(copy));
    return RowAnswer::Continue;
  }

  runtime::TaskExecutionContext* task = nullptr;
  std::vector<std::pair<uint64_t, std::vector<Value>>> rows;
  value::DataFrameRowReader reader;
};

class FillOperator final : public Operator {
 public:
  FillOperator(Stream upstream, CompiledFill block, runtime::TaskExecutionContext task)
      : Operator(std::move(task)), upstream_(std::move(upstream)), block_(std::move(block)) {}

  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (done_) return StreamStep::Finished;
    done_ = true;
    const FillGrid grid = OSKEL_TRY(fill_grid(block_.range, block_.origin, block_.interval));
    FillCollector collector;
    collector.task = &task_;
    OSKEL_TRY(upstream_->run_to_completion(collector));
    std::stable_sort(collector.rows.begin(), collector.rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    FillWalk walk(SortDirection::Ascending, grid.first, grid.first, block_.interval,
                  fill_row_template(std::move(block_.fill_values)));
    for (auto& [ts, row] : collector.rows) {
      const std::vector<Value> handed = std::move(row);
      if (OSKEL_TRY(walk.add_row(handed, ts, task_, sink)) == RowAnswer::Stop) {
        return StreamStep::Stop;
      }
    }
    collector.rows.clear();
    if (OSKEL_TRY(walk.finish(grid.last, task_, sink)) == RowAnswer::Stop) return StreamStep::Stop;
    return StreamStep::Finished;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    OSKEL_TRY(run_step(sink));
    return {};
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  Stream upstream_;
  CompiledFill block_;
  bool done_ = false;
};

}  // namespace

Result<Stream> make_fill(Stream upstream, CompiledFill block, runtime::TaskExecutionContext task) {
  if (block.interval == 0) return fail(FillError::of(FillError::Kind::ZeroInterval).to_error());
  return std::make_unique<FillOperator>(std::move(upstream), std::move(block), std::move(task));
}

}  // namespace oskel::queries::linker_detail
