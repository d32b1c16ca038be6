#pragma once

// Hand-made run sources and consumers for the chunk reading tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/columns/read/chunk/chunk_row_consumer.h"
#include "oskel/columns/read/chunk/run_source.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"

namespace oskel::columns::testing {

// A run as a test writes it: the value is a text (absent when none).
struct TextRun {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::string text;
};

// What a test can see of a source: how often it was filled, and whether it is still alive.
struct SourceLog {
  int fills = 0;
  bool dropped = false;
};

// Yields its runs `batch` at a time (at most the chunk's room); the fill numbered `fail_at`
// (counted from 1) fails instead.
class ListRunSource final : public RunSource {
 public:
  ListRunSource(std::vector<TextRun> runs, std::size_t batch, std::shared_ptr<SourceLog> log,
                int fail_at = 0)
      : runs_(std::move(runs)), batch_(batch), log_(std::move(log)), fail_at_(fail_at) {}
  ~ListRunSource() override {
    if (log_) log_->dropped = true;
  }

  Result<bool> fill(ValueChunk& chunk) override;

 private:
  std::vector<TextRun> runs_;
  std::size_t batch_;
  std::shared_ptr<SourceLog> log_;
  int fail_at_;
  std::size_t next_ = 0;
};

Error source_failure(int fill);

// The text of a value as the tests compare it: "-" for absent, the string, or the kind's name.
std::string show(const value::Value& v);
std::string show_row(std::span<const value::Value> row);

// Records every row; answers stop or fails at the row numbered `end_at` (counted from 0).
class RecordingConsumer {
 public:
  enum class End { None, Stop, Fail };
  explicit RecordingConsumer(End end = End::None, std::uint64_t end_at = 0)
      : end_(end), end_at_(end_at) {}

  Result<RowAnswer> consume(std::span<const value::Value> row);

  std::vector<std::string> rows;
  std::uint64_t width_seen = 0;

 private:
  End end_;
  std::uint64_t end_at_;
};

Error consumer_failure();

// A task whose every check runs the full check, so that a cancellation is seen at once.
struct TestTask {
  runtime::RuntimeExecutionContext runtime;
  runtime::TaskExecutionContext task;
  TestTask();
};

}  // namespace oskel::columns::testing
