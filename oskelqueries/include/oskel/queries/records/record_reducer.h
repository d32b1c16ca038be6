#pragma once

// The reducer composed into a record read: a stream whose one stage is the producer's projection
// feeding a reduction (count, first, last, all/any, any other kind, or a reduction list). Its
// first step feeds the whole record source into the reduction and then hands the sink one row,
// the reduction's results (absent stays absent); every later step answers finished at once
// without touching the sink. A reverse composed into the read is the same stream over a value
// list: its first step collects every projected row and hands them on last first. A failure
// drops the reduction and is returned; the stream is finished afterwards too. The source is
// driven by its producer or id-only step, the same `Source` and `Step` as
// `RecordPipelineStream`. Over any other upstream (queued streams, a port, a boxed read) the
// linker's reducers do the same.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/queries/records/record_pipeline.h"
#include "oskel/queries/records/row_stages.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// Emits the one row of a reduction's result.
inline Result<void> emit_single_value(value::RowSink& sink, Value result) {
  const Value row[] = {std::move(result)};
  OSKEL_TRY(sink.push_row(row));
  return {};
}

// The one row of a reduction list's results.
inline Result<void> emit_single_row(value::RowSink& sink, std::vector<Value> results) {
  OSKEL_TRY(sink.push_row(results));
  return {};
}
inline Result<void> emit_single_row(value::RowSink& sink, Value result) {
  return emit_single_value(sink, std::move(result));
}

// Every row a reverse collected, handed on last first; a stop of the sink ends it and drops the
// rows not yet handed on.
struct ReversedRows {
  std::vector<std::vector<Value>> rows;
};

// What the stream's one step answers once the feed is over: one row of results, or the collected
// rows of a reverse.
template <class Row>
Result<value::StreamStep> emit_fed_result(value::RowSink& sink, Row result) {
  OSKEL_TRY(emit_single_row(sink, std::move(result)));
  return value::StreamStep::Finished;
}
inline Result<value::StreamStep> emit_fed_result(value::RowSink& sink, ReversedRows collected) {
  for (auto row = collected.rows.rbegin(); row != collected.rows.rend(); ++row) {
    const std::vector<Value> handed = std::move(*row);
    if (OSKEL_TRY(sink.push_row(handed)) == value::RowAnswer::Stop) return value::StreamStep::Stop;
  }
  return value::StreamStep::Finished;
}

// `Step` is a RecordProducer or an IdRecordStep whose stage's downstream is the reduction;
// `Finish` takes the result out of it: Value(Step&) for one reduction, std::vector<Value>(Step&)
// for a list, in the list's order.
template <class Source, class Step, class Finish>
class RecordReducerStream final : public value::RowStream {
 public:
  RecordReducerStream(std::unique_ptr<runtime::TaskExecutionContext> task, Source source, Step step,
                      Finish finish)
      : task_(std::move(task)),
        source_(std::move(source)),
        step_(std::move(step)),
        finish_(std::move(finish)) {}
  ~RecordReducerStream() override {
    if (!closed_) (void)source_.close();
  }

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (!step_) return value::StreamStep::Finished;
    Step reduction = std::move(*step_);
    step_.reset();
    auto fed = feed(reduction);
    if (!closed_) {
      closed_ = true;
      auto closed = source_.close();
      if (fed && !closed) fed = fail(std::move(closed).error());
    }
    OSKEL_TRY(fed);
    // The scan ended (or the reduction stopped it): an event-stream scan reports its status.
    if constexpr (requires { source_.status_word(); }) {
      task_->merge_status_flag(source_.status_word() != 0);
    }
    return emit_fed_result(sink, finish_(reduction));
  }

  Result<void> run_to_completion(value::RowSink& sink) override {
    OSKEL_TRY(run_step(sink));
    return {};
  }

 private:
  // Every record until none is left or the stage stops; the task is checked after every record
  // that did not end the feed. The bookmark counter restarts after each produced row, as in a
  // run step.
  Result<void> feed(Step& reduction) {
    StepFlags flags;
    reduction.begin_step();
    while (true) {
      bool more = false;
      if constexpr (requires { reduction(source_, flags); }) {
        more = OSKEL_TRY(reduction(source_, flags));
      } else {
        more = OSKEL_TRY(
            source_.next([&](const RecordInput& record) { return reduction(record, flags); }));
      }
      if (!more || flags.stop) return {};
      OSKEL_TRY(task_->check_budget());
      if (flags.produced) {
        flags = StepFlags{};
        reduction.begin_step();
      }
    }
  }

  std::unique_ptr<runtime::TaskExecutionContext> task_;
  Source source_;
  std::optional<Step> step_;
  Finish finish_;
  bool closed_ = false;
};

}  // namespace oskel::queries
