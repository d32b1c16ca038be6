#include "oskel/queries/linker/queued_streams.h"

namespace oskel::queries {

namespace {

// Hands every row on to the caller's sink and notes whether the last answer was stop: a stream
// that ends after its sink stopped may still answer finished rather than stop.
class NotingSink final : public value::RowSink {
 public:
  explicit NotingSink(value::RowSink& down) : down_(down) {}
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    return note(down_.push_row(row));
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    return note(down_.push_encoded_row(std::move(row)));
  }
  bool stopped = false;

 private:
  Result<value::RowAnswer> note(Result<value::RowAnswer> a) {
    if (a) stopped = *a == value::RowAnswer::Stop;
    return a;
  }
  value::RowSink& down_;
};

}  // namespace

Result<bool> QueuedStreams::take_front() {
  if (queue_.empty()) return false;
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  current_ = OSKEL_TRY(std::move(entry));
  return true;
}

Result<value::StreamStep> QueuedStreams::run_step(value::RowSink& sink) {
  if (!current_ && !OSKEL_TRY(take_front())) return value::StreamStep::Finished;
  NotingSink noting(sink);
  const value::StreamStep s = OSKEL_TRY(current_->run_step(noting));
  if (s == value::StreamStep::Continue) return s;
  current_.reset();
  if (noting.stopped || s == value::StreamStep::Stop) {
    // The sink wants no more rows: the entries left are dropped with the queue, unrun.
    queue_.clear();
    return value::StreamStep::Stop;
  }
  return value::StreamStep::Continue;
}

Result<void> QueuedStreams::run_to_completion(value::RowSink& sink) {
  while (OSKEL_TRY(run_step(sink)) == value::StreamStep::Continue) {}
  return {};
}

Result<void> QueuedStreams::run_queued_streams(value::RowSink& sink) {
  while (current_ || OSKEL_TRY(take_front())) {
    NotingSink noting(sink);
    OSKEL_TRY(current_->run_to_completion(noting));
    current_.reset();
    if (noting.stopped) return {};
  }
  return {};
}

}  // namespace oskel::queries
