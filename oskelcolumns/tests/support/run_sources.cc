/*
 * Scripted sources and consumers drive chunk reading without real columns. ListRunSource hands its
 * list of runs to a chunk batch by batch, and RecordingConsumer turns the rows it receives into
 * text, so a test compares strings. Both can break off at a chosen point, with errors built here
 * so that a test can expect the same message.
 */
#include "support/run_sources.h"

#include <algorithm>

namespace oskel::columns::testing {

Error source_failure(int fill) {
  return Error::generic("source failed at fill " + std::to_string(fill));
}

Error consumer_failure() { return Error::generic("consumer failed"); }

Result<bool> ListRunSource::fill(ValueChunk& chunk) {
  // Counted before the failure check, so a failed fill shows in the log too; a fail_at_ of 0 never
  // matches.
  int fill = ++log_->fills;
  if (fill == fail_at_) return fail(source_failure(fill));
  std::size_t pushed = 0;
  while (next_ < runs_.size() && pushed < batch_ && chunk.has_capacity()) {
    const TextRun& r = runs_[next_++];
    chunk.push(r.start, r.count, value::Value::string(r.text));
    ++pushed;
  }
  // With five runs and a batch of 2, roomy chunks give false, false, true.
  return next_ == runs_.size();
}

std::string show(const value::Value& v) {
  if (v.is_absent()) return "-";
  if (v.is_string()) return std::string(v.as_str());
  return std::string(value::kind_name(v.kind()));
}

std::string show_row(std::span<const value::Value> row) {
  std::string out = "[";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ",";
    out += show(row[i]);
  }
  return out + "]";
}

Result<RowAnswer> RecordingConsumer::consume(std::span<const value::Value> row) {
  width_seen = row.size();
  std::uint64_t index = rows.size();
  // Recorded before the end check, so the stopping or failing row is kept too.
  rows.push_back(show_row(row));
  if (index == end_at_) {
    if (end_ == End::Stop) return RowAnswer::Stop;
    if (end_ == End::Fail) return fail(consumer_failure());
  }
  return RowAnswer::Continue;
}

namespace {
runtime::TaskDescriptor test_descriptor() {
  runtime::TaskDescriptor d;
  d.task_id = runtime::TaskId{42};
  return d;
}
runtime::RuntimeContextOptions every_call() {
  runtime::RuntimeContextOptions o;
  o.max_check_interval = 0;
  return o;
}
}  // namespace

TestTask::TestTask()
    : runtime(runtime::RuntimeExecutionContext::standalone(every_call())),
      task(runtime, test_descriptor()) {}

}  // namespace oskel::columns::testing
