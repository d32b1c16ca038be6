#pragma once

// The row stream of a record read: a record source driven through a producer (when the
// expressions need the document) or through an id-only step (when they need the id at most, so
// payloads are never decoded), with the projection fused into a sink stage.
//
// `Source` is what the store side offers:
//   Result<bool> next(F&& consumer)   one record to consumer(const RecordInput&) -> Result<void>;
//                                     false at the end;
//   Result<std::optional<u128>> next_id()   the next id without decoding its payload;
//   Result<void> close()              hands damaged files to the quarantine, ends the read;
//   std::uint64_t status_word()       optional, only event-stream record scans have it: the
//                                     reader's status; its being nonzero is merged into the
//                                     task's status flag once, when a step answers finished (the
//                                     end of the records or a stop), never on a failure.
// A failure closes the source (a close failure then is dropped: the read's failure is what the
// caller sees) before it is returned; the end closes it and returns the close's failure.
//
// A run step ends after the first delivered row (a bookmark row does not end it) or when the
// sink stops; the bookmark counter restarts with every run step.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "oskel/queries/records/record_producer.h"
#include "oskel/queries/records/record_row.h"
#include "oskel/queries/records/row_stages.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// The id-only step: the next id, the condition over it (when there is one), the projection to
// the sink; bookmark counting for records that did not hold.
template <class Stage>
class IdRecordStep {
 public:
  IdRecordStep(std::optional<expr::CompiledExpression> condition, RecordLayout layout, Stage stage,
               RecordTask task, std::optional<std::uint32_t> bookmark_every)
      : condition_(std::move(condition)), layout_(layout), stage_(std::move(stage)), task_(task) {
    if (bookmark_every) bookmark_ = BookmarkPeriod{*bookmark_every == 0 ? 1u : *bookmark_every, 0};
  }

  void begin_step() {
    if (bookmark_) bookmark_->counter = 0;
  }

  // False when no record is left.
  template <class Source>
  Result<bool> operator()(Source& source, StepFlags& flags) {
    std::optional<u128> id = OSKEL_TRY(source.next_id());
    if (!id) return false;
    RecordRowClear clear{row_};
    row_.write_id(layout_, *id);
    if (!condition_ || condition_holds(*condition_, task_, row_.view())) {
      RowAnswer answer = OSKEL_TRY(stage_(task_, row_.view()));
      flags.stop = answer == RowAnswer::Stop;
      flags.produced = true;
      return true;
    }
    if (bookmark_ && !flags.produced && ++bookmark_->counter % bookmark_->every == 0) {
      row_.clear();
      row_.write_id(layout_, *id);
      OSKEL_TRY(stage_(task_, row_.view()));  // a bookmark row's answer is ignored
    }
    return true;
  }

  Stage& stage() { return stage_; }
  RecordTask& task() { return task_; }

 private:
  std::optional<expr::CompiledExpression> condition_;
  RecordLayout layout_;
  Stage stage_;
  RecordTask task_;
  std::optional<BookmarkPeriod> bookmark_;
  RecordRow row_;
};

// Points a stage that hands rows to a sink (the sink itself, a second projection, a distinct) at
// the sink of the current run step.
template <class Downstream>
void bind_sink(RowStage<Downstream>& s, RowSink& sink) {
  s.downstream.sink = &sink;
}

// The stream over a record source; `Step` is a RecordProducer or an IdRecordStep of a stage that
// hands rows to a sink. A stage that drops some of the records it is given (a distinct) reports
// through the stream's produced cell whether a row went on: the step's own flag says only that
// the record was selected, and a step that answers continue has delivered a row.
template <class Source, class Step>
class RecordPipelineStream final : public value::RowStream {
  static constexpr bool kStageDrops = requires(Step& s) { s.stage().downstream.produced; };

 public:
  RecordPipelineStream(std::unique_ptr<runtime::TaskExecutionContext> task, Source source,
                       Step step, std::uint64_t row_limit)
      : task_(std::move(task)),
        source_(std::move(source)),
        step_(std::move(step)),
        limit_(row_limit) {}
  ~RecordPipelineStream() override {
    if (!closed_) (void)source_.close();
  }

  // The stage's limit cells live in the stream; the step's stage is told where.
  RowLimit limit_cells() { return {&limit_, &count_}; }
  // Where a stage that drops records sets whether it handed a row on.
  bool* produced_cell() { return &stage_produced_; }

  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (closed_) return value::StreamStep::Finished;
    bind_sink(step_.stage(), sink);
    StepFlags flags;
    step_.begin_step();
    stage_produced_ = false;
    while (true) {
      auto more = one_record(flags);
      if (!more) return fail_closed(std::move(more).error());
      if (!*more) {
        closed_ = true;
        OSKEL_TRY(source_.close());
        report_status();
        return value::StreamStep::Finished;
      }
      if (flags.stop) {
        report_status();
        return value::StreamStep::Stop;
      }
      if (auto b = task_->check_budget(); !b) return fail_closed(std::move(b).error());
      if (delivered(flags)) return value::StreamStep::Continue;
    }
  }

  // A stop of the sink is final: no step follows it.
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == value::StreamStep::Continue) {}
    return {};
  }

  Source& source() { return source_; }
  Step& record_step() { return step_; }

 private:
  Result<bool> one_record(StepFlags& flags) {
    if constexpr (requires { step_(source_, flags); }) {
      return step_(source_, flags);
    } else {
      return source_.next([&](const RecordInput& record) { return step_(record, flags); });
    }
  }

  bool delivered(const StepFlags& flags) const {
    if constexpr (kStageDrops) {
      return stage_produced_;
    } else {
      return flags.produced;
    }
  }

  void report_status() {
    if constexpr (requires { source_.status_word(); }) {
      if (reported_) return;
      reported_ = true;
      task_->merge_status_flag(source_.status_word() != 0);
    }
  }

  template <class E>
  Result<value::StreamStep> fail_closed(E error) {
    if (!closed_) {
      closed_ = true;
      (void)source_.close();
    }
    return std::unexpected(std::move(error));
  }

  std::unique_ptr<runtime::TaskExecutionContext> task_;
  Source source_;
  Step step_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  bool closed_ = false;
  bool reported_ = false;
  bool stage_produced_ = false;
};

}  // namespace oskel::queries
