// WindowedFill: gap filling over input that arrives in time order, ascending or descending. Each
// step runs one upstream step with the walk as its sink, so rows are forwarded as they come, each
// after the fill rows of the steps before it; once the upstream is done the walk emits the steps
// left up to the end of the range (descending: down to its start). The grid is computed by the
// first run call; when that fails nothing is emitted and the operator stays unstarted. A stop of
// the sink is final: the operator emits nothing after it, not even the rest of the range.

#include <utility>

#include "fill_walk.h"
#include "operators.h"

namespace oskel::queries::linker_detail {

using value::RowAnswer;
using value::StreamStep;
using value::Value;

namespace {

class WindowedFillOperator final : public Operator {
 public:
  // Holds the block's fields and the fill-row template; computes nothing before the first run.
  WindowedFillOperator(Stream upstream, CompiledWindowedFill block,
                       runtime::TaskExecutionContext task)
      : Operator(std::move(task)),
        upstream_(std::move(upstream)),
        range_(block.range),
        template_(fill_row_template(std::move(block.fill_values))),
        origin_(block.origin),
        interval_(block.interval),
        direction_(block.sort_direction) {}

  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (phase_ == Phase::Finished) return StreamStep::Finished;
    if (phase_ == Phase::NotStarted) {
      grid_ = OSKEL_TRY(fill_grid(range_, origin_, interval_));
      const bool ascending = direction_ == SortDirection::Ascending;
      walk_.emplace(direction_, ascending ? std::optional<uint64_t>(grid_.first) : grid_.last,
                    grid_.first, interval_, std::move(template_));
      phase_ = Phase::Running;
    }
    Stage stage(*this, sink);
    const StreamStep s = OSKEL_TRY(upstream_->run_step(stage));
    if (stage.stopped) {
      phase_ = Phase::Finished;
      return StreamStep::Stop;
    }
    if (s == StreamStep::Continue) return StreamStep::Continue;
    phase_ = Phase::Finished;
    const std::optional<uint64_t> bound =
        direction_ == SortDirection::Ascending ? grid_.last : std::optional<uint64_t>(grid_.first);
    const RowAnswer tail = OSKEL_TRY(walk_->finish(bound, task_, sink));
    return tail == RowAnswer::Stop ? StreamStep::Stop : StreamStep::Finished;
  }

  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }
  value::RowStream* inner() override { return upstream_.get(); }

 private:
  enum class Phase : uint8_t { NotStarted, Running, Finished };

  // The sink the upstream is driven with: each row is charged to the task (an encoded row after
  // it decoded), its timestamp read, and then walked to.
  struct Stage final : value::RowSink {
    Stage(WindowedFillOperator& op, value::RowSink& down) : op(op), down(down) {}
    Result<RowAnswer> push_row(std::span<const Value> row) override {
      OSKEL_TRY(op.task_.check_budget());
      return add(row);
    }
    Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
      return value::dataframe_row_stage(op.slots_, row.bytes(), op.task_,
                                        [this](std::span<const Value> r) { return add(r); });
    }
    Result<RowAnswer> add(std::span<const Value> row) {
      const uint64_t ts = OSKEL_TRY(fill_timestamp(row));
      const RowAnswer a = OSKEL_TRY(op.walk_->add_row(row, ts, op.task_, down));
      if (a == RowAnswer::Stop) stopped = true;
      return a;
    }
    WindowedFillOperator& op;
    value::RowSink& down;
    bool stopped = false;
  };

  Stream upstream_;
  Phase phase_ = Phase::NotStarted;
  std::optional<FillWalk> walk_;
  FillGrid grid_;
  value::DataFrameRowReader slots_;
  TimestampRange range_;
  std::vector<Value> template_;
  uint64_t origin_;
  uint64_t interval_;
  SortDirection direction_;
};

}  // namespace

Result<Stream> make_windowed_fill(Stream upstream, CompiledWindowedFill block,
                                  runtime::TaskExecutionContext task) {
  if (block.interval == 0) return fail(FillError::of(FillError::Kind::ZeroInterval).to_error());
  return std::make_unique<WindowedFillOperator>(std::move(upstream), std::move(block),
                                                std::move(task));
}

}  // namespace oskel::queries::linker_detail
