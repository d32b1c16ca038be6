#pragma once

// Driving a read step from a pipeline: the source pump calls the step again and again with a
// consumer made of the pipeline's downstream stage and the sink, and the two run slots of a
// pipeline call the pump until the scan is finished or the sink asks to stop.
//
// The sink stops a run by answering `Stop` for a row. The run step then returns at once, not
// finished, and the next run step resumes with the record after the one that stopped it; the run
// to completion clears the stop and goes on. A row budget bounds the rows one pump call hands on,
// so that the task's budget check runs between bounded batches; the check also runs between
// steps.

#include <cstdint>
#include <optional>
#include <utility>

#include "oskel/bytes/store/stream/read/record_decode_step.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

enum class SinkAnswer : std::uint8_t { Continue, Stop };

// `Step` is `step(consumer) -> Result<ReadStep, E>` for any error type E convertible to the
// engine's error through `to_error()` or already one; `Stage` is
// `stage(const DecodedRecord&, Sink&) -> Result<SinkAnswer>`.
template <class Step, class Stage>
class ScanPipeline {
 public:
  ScanPipeline(Step step, Stage stage, runtime::TaskExecutionContext* task = nullptr,
               std::optional<std::uint64_t> row_budget = std::nullopt)
      : step_(std::move(step)), stage_(std::move(stage)), task_(task), budget_(row_budget) {}

  // The source pump: true once the step reports exhausted; false when the stop flag was set or
  // the row budget of this call is spent.
  template <class Sink>
  Result<bool> pump(bool& stop, Sink& sink) {
    std::uint64_t left = budget_.value_or(0);
    auto consumer = [&](const DecodedRecord& record) -> Result<void> {
      auto answer = stage_(record, sink);
      if (!answer) return std::unexpected(std::move(answer).error());
      if (*answer == SinkAnswer::Stop) stop = true;
      if (budget_ && left > 0) --left;
      return {};
    };
    while (true) {
      if (task_ != nullptr) OSKEL_TRY(task_->check_budget());
      auto r = step_(consumer);
      if (!r) return std::unexpected(as_error(std::move(r).error()));
      if (*r == ReadStep::Exhausted) return true;
      if (stop) return false;
      if (budget_ && left == 0) return false;
    }
  }

  // Pumps until the scan is finished or the sink stops; a stop returns at once with the answer
  // the pump gave (not finished).
  template <class Sink>
  Result<bool> run_step(Sink& sink) {
    bool stop = false;
    while (true) {
      auto finished = OSKEL_TRY(pump(stop, sink));
      if (stop || finished) return finished;
    }
  }

  // Pumps until the scan is finished; a stop is cleared and the scan goes on.
  template <class Sink>
  Result<void> run_to_completion(Sink& sink) {
    bool stop = false;
    while (true) {
      auto finished = OSKEL_TRY(pump(stop, sink));
      if (finished) return {};
      stop = false;
    }
  }

  Step& step() { return step_; }

 private:
  template <class E>
  static Error as_error(E e) {
    if constexpr (std::is_same_v<E, Error>) {
      return e;
    } else {
      return e.to_error();
    }
  }

  Step step_;
  Stage stage_;
  runtime::TaskExecutionContext* task_;
  std::optional<std::uint64_t> budget_;
};

}  // namespace oskel::bytes
