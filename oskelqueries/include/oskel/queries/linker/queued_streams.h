#pragma once

// The queue of upstream streams behind one pipeline: a read split into parts queues one stream
// per part, in order, and the operators above see them as one stream. An entry may be an error
// standing in place of a stream; it is answered when it reaches the front, after the rows of the
// entries before it.
//
// One step runs one step of the front stream: a stream that ends answers not finished (the next
// step starts the next entry), so a step may answer not finished without a row. Only an empty
// queue or a stop of the sink finish the queue; after a stop the entries left are never run.

#include <deque>
#include <memory>
#include <utility>

#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

class QueuedStreams final : public value::RowStream {
 public:
  using Entry = Result<std::unique_ptr<value::RowStream>>;

  explicit QueuedStreams(runtime::TaskExecutionContext task, std::deque<Entry> queue = {})
      : task_(std::move(task)), queue_(std::move(queue)) {}

  void push(Entry entry) { queue_.push_back(std::move(entry)); }
  // No stream is left to run.
  bool empty() const { return !current_ && queue_.empty(); }

  Result<value::StreamStep> run_step(value::RowSink& sink) override;
  Result<void> run_to_completion(value::RowSink& sink) override;
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return &task_.runtime();
  }
  value::RowStream* inner() override { return current_.get(); }

  // Drives every entry to its end into `sink` within one call: the form for operators that
  // consume their whole upstream. A stop of the sink ends the call with success and leaves the
  // entries behind queued; an error entry or a stream's error ends it with that error (a
  // failing stream stays current, the entries behind an error entry stay queued). The queued
  // streams check their own tasks; nothing is checked here.
  Result<void> run_queued_streams(value::RowSink& sink);

 private:
  // Makes the front entry current; false when the queue is empty.
  Result<bool> take_front();

  runtime::TaskExecutionContext task_;
  std::deque<Entry> queue_;
  std::unique_ptr<value::RowStream> current_;
};

}  // namespace oskel::queries
