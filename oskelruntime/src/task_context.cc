/*
 * Registers a task with the runtime and does the full form of its periodic check: publish
 * statistics, then look for cancellation and for too much memory. Statistics are gathered in
 * `stats_` and sent on only when they differ from `published_`.
 */
#include "oskel/runtime/task_context.h"

#include <algorithm>

#include "oskel/runtime/alloc.h"
#include "thread_rng.h"

namespace oskel::runtime {
namespace {

std::uint64_t draw_step(std::uint64_t max_interval) {
  // For a maximum of 1000 the bounds are 20 and 29. The added 1 and 2 keep the step above zero and
  // the bounds in order even for a maximum of 0.
  return detail::thread_random_range(max_interval / 51 + 1, max_interval / 37 + 2);
}

}  // namespace

TaskExecutionContext::TaskExecutionContext(RuntimeExecutionContext runtime,
                                           const TaskDescriptor& descriptor)
    : TaskExecutionContext(runtime, descriptor, draw_step(runtime->max_check_interval())) {}

TaskExecutionContext::TaskExecutionContext(RuntimeExecutionContext runtime,
                                           const TaskDescriptor& descriptor, std::uint64_t step)
    : step_(step),
      max_interval_(runtime->max_check_interval()),
      descriptor_(descriptor),
      runtime_(std::move(runtime)) {
  // Uses the member, because the parameter has been moved from by now.
  runtime_->register_task(descriptor_);
}

Result<void> TaskExecutionContext::full_check() {
  count_ = 0;
  // The interval grows by the step up to the maximum; a sum that would wrap is the maximum too.
  std::uint64_t grown;
  if (__builtin_add_overflow(interval_, step_, &grown)) grown = max_interval_;
  // With a step of 25 and a maximum of 1000, an interval of 990 becomes 1000 and stays there.
  interval_ = std::min(grown, max_interval_);
  // Before the checks, so that a task that is about to stop still hands in its numbers.
  publish_stats();
  RuntimeExecutionContextInner& inner = *runtime_.inner();
  if (auto err = inner.check_canceled()) return fail(std::move(*err));
  if (memory_tracking_enabled()) {
    const ThreadAccount account = current_account();
    if (account.marker != 0 && account.bytes > inner.working_set_limit()) {
      // The error goes to the runtime context as well as to the caller.
      const CapacityError capacity{"working_set", "bytes", inner.working_set_limit(),
                                   account.bytes};
      (void)inner.fail(capacity.to_error());
      return fail(capacity.to_error());
    }
  }
  return {};
}

void TaskExecutionContext::publish_stats() {
  if (stats_ == published_) return;
  published_ = stats_;
  (void)runtime_->merge_task_stats(descriptor_.task_id, published_);
}

void TaskExecutionContext::merge_status_flag(bool value) {
  // Once true, the flag stays true; the first call sets it, even to false.
  stats_.status_flag = stats_.status_flag ? (*stats_.status_flag || value) : value;
  publish_stats();
}

void TaskExecutionContext::set_pipeline_flag(bool value) {
  stats_.pipeline_flag = stats_.pipeline_flag ? (*stats_.pipeline_flag || value) : value;
  publish_stats();
}

void TaskExecutionContext::record_minimum(std::uint64_t value) {
  // The first value is taken as it is: 5, 7, 3 leaves 5, 5, 3.
  if (!stats_.minimum || value < *stats_.minimum) stats_.minimum = value;
  publish_stats();
}

}  // namespace oskel::runtime
