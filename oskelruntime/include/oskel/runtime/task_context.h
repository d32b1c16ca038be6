#pragma once

// The per-task context. Operators call `check_budget` for every row or group: the common path is
// one increment and one comparison; every `interval` calls it runs the full check, which publishes
// changed statistics, stops the task when its unit of work was cancelled or failed, and enforces
// the working-set limit against the thread's attached allocation account. The interval starts at
// 1 and grows by a per-task random step up to the context's maximum check interval.

#include <cstdint>
#include <memory>

#include "oskel/runtime/context.h"
#include "oskel/std/error.h"

namespace oskel::runtime {

class TaskExecutionContext {
 public:
  // Registers the descriptor's task id in the context's statistics table (an existing entry is
  // kept) and draws the interval step from [M / 51 + 1, M / 37 + 2), M the context's maximum
  // check interval.
  TaskExecutionContext(RuntimeExecutionContext runtime, const TaskDescriptor& descriptor);
  // With a chosen interval step (for tests and callers that draw their own).
  TaskExecutionContext(RuntimeExecutionContext runtime, const TaskDescriptor& descriptor,
                       std::uint64_t step);

  TaskExecutionContext(const TaskExecutionContext&) = delete;
  TaskExecutionContext& operator=(const TaskExecutionContext&) = delete;
  TaskExecutionContext(TaskExecutionContext&&) noexcept = default;
  TaskExecutionContext& operator=(TaskExecutionContext&&) noexcept = default;

  // Ok, or an error the caller must return at once: the unit of work's failure or cancellation,
  // or a CapacityError when the thread's attached account is above the working-set limit (the
  // unit of work then fails with it).
  [[nodiscard]] Result<void> check_budget() {
    if (++count_ < interval_) [[likely]]
      return {};
    return full_check();
  }

  // Publishes the statistics to the context's table when they changed since the last publish.
  void publish_stats();
  // ORs `value` into the status flag (absent becomes `value`), publishing when it changed.
  void merge_status_flag(bool value);
  // ORs `value` into the pipeline flag (absent becomes `value`), publishing when it changed.
  void set_pipeline_flag(bool value);
  // Lowers the minimum to `value` (or sets it when absent), publishing when it changed.
  void record_minimum(std::uint64_t value);

  const TaskStats& stats() const noexcept { return stats_; }
  const TaskDescriptor& descriptor() const noexcept { return descriptor_; }
  const RuntimeExecutionContext& runtime() const noexcept { return runtime_; }
  std::uint64_t interval() const noexcept { return interval_; }
  std::uint64_t step() const noexcept { return step_; }

 private:
  Result<void> full_check();

  std::uint64_t count_ = 0;
  std::uint64_t interval_ = 1;
  std::uint64_t step_;
  std::uint64_t max_interval_;
  TaskStats stats_;
  TaskStats published_;
  TaskDescriptor descriptor_;
  RuntimeExecutionContext runtime_;
};

}  // namespace oskel::runtime
