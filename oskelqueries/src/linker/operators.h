#pragma once

// The operators the linker builds, one final class per block kind, each owning its upstream
// stream. Only the factories are visible; the linker chooses among them.

#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/linker/compiled_block.h"
#include "oskel/queries/linker/reductions.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/json/dataframe.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries::linker_detail {

// A stage that works on values: encoded rows are decoded first and handed on as values.
class ValueStage : public value::RowSink {
 public:
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) final;

 private:
  value::DataFrameRowReader reader_;
};

inline bool holds(const value::Value& v) { return v.is_bool() && v.as_bool(); }

using Stream = std::unique_ptr<value::RowStream>;

// What every operator holds beside its upstream: a task context of its own, created when its
// block was linked. The pipeline answers the runtime context of its outermost operator.
class Operator : public value::RowStream {
 public:
  const runtime::RuntimeExecutionContext* runtime_context_of() const final {
    return &task_.runtime();
  }

 protected:
  explicit Operator(runtime::TaskExecutionContext task) : task_(std::move(task)) {}
  runtime::TaskExecutionContext task_;
};

// An operator whose stage may hand on no row, or several, for a row it reads (`Stage` is a sink
// with `emitted` and `down`). A step keeps pulling until the stage handed a row on or the
// upstream answered otherwise than continue, so a step that answers not finished has delivered a
// row. The stage answers stop only when the sink did, so a run lets the upstream's own loop run
// the whole input and end exactly where stepping would.
template <class Stage>
class PullingOperator : public Operator {
 public:
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    stage_.down = &sink;
    while (true) {
      stage_.emitted = false;
      const value::StreamStep s = OSKEL_TRY(upstream_->run_step(stage_));
      if (stage_.emitted || s != value::StreamStep::Continue) return s;
    }
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    stage_.down = &sink;
    return upstream_->run_to_completion(stage_);
  }
  value::RowStream* inner() override { return upstream_.get(); }

 protected:
  PullingOperator(Stream upstream, runtime::TaskExecutionContext task, Stage stage)
      : Operator(std::move(task)), upstream_(std::move(upstream)), stage_(std::move(stage)) {
    stage_.task = &task_;
  }
  Stream upstream_;
  Stage stage_;
};

Stream make_filter(Stream upstream, CompiledFilter block, runtime::TaskExecutionContext task,
                   const QueryRuntime& runtime);
Stream make_transform(Stream upstream, CompiledTransform block, runtime::TaskExecutionContext task,
                      const QueryRuntime& runtime);
Stream make_limit(Stream upstream, CompiledLimit block, runtime::TaskExecutionContext task);
Stream make_distinct(Stream upstream, CompiledDistinct block, runtime::TaskExecutionContext task,
                     const QueryRuntime& runtime);
Stream make_unnest(Stream upstream, CompiledUnnest block, runtime::TaskExecutionContext task,
                   const QueryRuntime& runtime);
Stream make_reverse(Stream upstream, runtime::TaskExecutionContext task);

// The per-row expansion of Unnest as a sink: each row whose element expression yields an array
// with elements goes on as one row per element (the row's values as views, then the element);
// `emitted` is set before the first of them. The output buffer is empty between rows.
struct UnnestStage final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override;
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override;
  Result<value::RowAnswer> expand(std::span<const value::Value> row);

  const expr::CompiledExpression* expression = nullptr;
  std::optional<uint64_t> now;
  runtime::TaskExecutionContext* task = nullptr;
  std::vector<value::Value> output;
  value::DataFrameRowReader reader;
  bool emitted = false;
  value::RowSink* down = nullptr;
};

// Collects owned copies of every row it is handed, in arrival order, checking `task` per row;
// never stops.
struct RowCollector final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override;
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override;
  Result<value::RowAnswer> collect(std::span<const value::Value> row);

  runtime::TaskExecutionContext* task = nullptr;
  std::vector<std::vector<value::Value>> rows;
  value::DataFrameRowReader reader;
};
// The general reducer: consumes its whole upstream, then emits one row of results.
Stream make_reducer(Stream upstream, std::vector<BoxedRowReduction> reductions,
                    runtime::TaskExecutionContext task, const QueryRuntime& runtime);
// The short-circuiting reducer, general shape: ends its upstream once every reduction is decided.
Stream make_short_circuit_reducer(Stream upstream, std::vector<BoxedRowReduction> reductions,
                                  runtime::TaskExecutionContext task, const QueryRuntime& runtime);
// A reducer of one reduction, of any kind, its accumulator inline; with `stops` (the
// short-circuiting reducer) it ends its upstream once the reduction is decided.
Result<Stream> make_single_reducer(Stream upstream, CompiledReduction reduction, bool stops,
                                   runtime::TaskExecutionContext task, const QueryRuntime& runtime);

// The windower's operators: a grouping (one reduction inline per group, or boxed reductions),
// a sort (one sort key or several, with or without a limit) and a grouped limit.
Result<Stream> make_grouping(Stream upstream, CompiledGrouping block,
                             runtime::TaskExecutionContext task, const QueryRuntime& runtime);
Result<Stream> make_windowed_grouping(Stream upstream, CompiledWindowedGrouping block,
                                      runtime::TaskExecutionContext task,
                                      const QueryRuntime& runtime);
Stream make_sort(Stream upstream, CompiledSort block, runtime::TaskExecutionContext task,
                 const QueryRuntime& runtime);
Stream make_windowed_sort(Stream upstream, CompiledWindowedSort block,
                          runtime::TaskExecutionContext task, const QueryRuntime& runtime);
Stream make_grouped_limit(Stream upstream, CompiledGroupedLimit block,
                          runtime::TaskExecutionContext task, const QueryRuntime& runtime);

// Gap filling: Fill collects and sorts its whole upstream; WindowedFill streams input that
// arrives in the block's sort direction. A block whose interval is 0 is refused.
Result<Stream> make_fill(Stream upstream, CompiledFill block, runtime::TaskExecutionContext task);
Result<Stream> make_windowed_fill(Stream upstream, CompiledWindowedFill block,
                                  runtime::TaskExecutionContext task);

// Memoize over a partition whose rows may be cached under `partition` (the key of the stored data
// it covers): replays the rows the rowset cache holds for the block's computation key, or hands
// the upstream's rows on and stores them once the upstream has finished. Without a partition key
// or a rowset cache in the namespace the upstream itself is the stream and `task` is dropped;
// otherwise the lookup is merged into the task's statistics (`pipeline_flag`: true on a hit,
// false on a miss).
Stream make_memoize(Stream upstream, CompiledMemoize block, runtime::TaskExecutionContext task,
                    const std::optional<std::string>& partition, const QueryRuntime& runtime);

}  // namespace oskel::queries::linker_detail
