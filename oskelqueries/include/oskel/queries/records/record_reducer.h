#pragma once

// The single-reduction pipelines: a stream whose one stage is a reduction (count, first, last,
// all/any, a reduction list, ...). Its first step feeds the whole upstream into the reduction
// and then hands the sink one row of one value, the reduction's result (absent stays absent);
// every later step answers finished at once without touching the sink. A failure drops the
// reduction and is returned; the stream is finished afterwards too.
//
// Two upstreams: a record source driven by its producer or id-only step (`RecordReducerStream`,
// the same `Source` and `Step` as `RecordPipelineStream`), and the queued upstream streams of a
// pipeline, each run to its end into the reduction (`SingleReductionStream`).

#include <memory>
#include <optional>
#include <utility>

#include "oskel/queries/linker/queued_streams.h"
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

// `Step` is a RecordProducer or an IdRecordStep whose stage's downstream is the reduction;
// `Finish` takes the result out of it: Value(Step&).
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
    OSKEL_TRY(emit_single_value(sink, finish_(reduction)));
    return value::StreamStep::Finished;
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

// A reduction fed by queued upstream streams. `Stage` is called per row as
// Result<RowAnswer>(RecordTask&, span<const Value>) (a RowStage with a reduction downstream);
// `Finish` takes its result: Value(Stage&).
template <class Stage, class Finish>
class SingleReductionStream final : public value::RowStream {
 public:
  SingleReductionStream(std::unique_ptr<runtime::TaskExecutionContext> task,
                        QueuedStreams upstreams, Stage stage, Finish finish,
                        std::optional<std::uint64_t> now = std::nullopt)
      : task_(std::move(task)),
        upstreams_(std::move(upstreams)),
        stage_(std::move(stage)),
        finish_(std::move(finish)),
        now_(now) {}

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (!stage_) return value::StreamStep::Finished;
    Stage reduction = std::move(*stage_);
    stage_.reset();
    OSKEL_TRY(feed(reduction));
    OSKEL_TRY(emit_single_value(sink, finish_(reduction)));
    return value::StreamStep::Finished;
  }

  Result<void> run_to_completion(value::RowSink& sink) override {
    OSKEL_TRY(run_step(sink));
    return {};
  }

 private:
  // The sink each upstream writes into: the reduction's stage, whose stop ends the feed.
  class StageSink final : public value::RowSink {
   public:
    StageSink(Stage& stage, RecordTask task) : stage_(stage), task_(task) {}
    Result<RowAnswer> push_row(std::span<const Value> row) override {
      RowAnswer a = OSKEL_TRY(stage_(task_, row));
      stopped = a == RowAnswer::Stop;
      return a;
    }
    Result<RowAnswer> push_encoded_row(value::EncodedRow&& frame) override {
      struct Clear {
        std::vector<Value>& v;
        ~Clear() { v.clear(); }
      } clear{reader_.values};
      value::TapePool::Cursor cursor = reader_.pool.cursor();
      std::span<const Value> row =
          OSKEL_TRY(value::dataframe_read_row(frame.bytes(), cursor, reader_.values));
      return push_row(row);
    }
    bool stopped = false;

   private:
    Stage& stage_;
    RecordTask task_;
    value::DataFrameRowReader reader_;
  };

  Result<void> feed(Stage& reduction) {
    StageSink sink(reduction, RecordTask{task_.get(), now_});
    return upstreams_.run_queued_streams(sink);
  }

  std::unique_ptr<runtime::TaskExecutionContext> task_;
  QueuedStreams upstreams_;
  std::optional<Stage> stage_;
  Finish finish_;
  std::optional<std::uint64_t> now_;
};

}  // namespace oskel::queries
