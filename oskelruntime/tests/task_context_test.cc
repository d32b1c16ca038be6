#include "oskel/runtime/task_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "oskel/runtime/alloc.h"
#include "oskel/runtime/errors.h"

namespace oskel::runtime {
namespace {

TaskDescriptor descriptor(std::uint64_t id) {
  TaskDescriptor d;
  d.identity[0] = 7;
  d.word = 11;
  d.task_id = TaskId{id};
  d.flag = false;
  return d;
}

RuntimeContextOptions with_limits(std::optional<std::uint64_t> interval,
                                  std::optional<std::uint64_t> limit = std::nullopt) {
  RuntimeContextOptions o;
  o.max_check_interval = interval;
  o.working_set_limit = limit;
  return o;
}

// Calls check_budget until it fails; returns how many calls that took (0 = never within `limit`).
std::uint64_t calls_until_error(TaskExecutionContext& task, std::uint64_t limit) {
  for (std::uint64_t i = 1; i <= limit; ++i) {
    if (!task.check_budget()) return i;
  }
  return 0;
}

TEST(TaskExecutionContext, FullChecksComeAtGrowingIntervals) {
  auto ctx = RuntimeExecutionContext::standalone();
  TaskExecutionContext task(ctx, descriptor(1), 300);
  // The first call runs the full check.
  ASSERT_TRUE(task.check_budget());
  EXPECT_EQ(task.interval(), 301u);
  // The next full checks come after 301, 601, 901 ... calls: a cancellation set now is seen at
  // the 301st call, not before.
  ctx.token().cancel();
  EXPECT_EQ(calls_until_error(task, 1000), 301u);
  EXPECT_EQ(task.interval(), 601u);
  EXPECT_EQ(calls_until_error(task, 1000), 601u);
  EXPECT_EQ(calls_until_error(task, 1000), 901u);
  // The interval stops growing at the maximum.
  for (int i = 0; i < 100; ++i) (void)calls_until_error(task, 20000);
  EXPECT_EQ(task.interval(), 13001u);
  EXPECT_EQ(calls_until_error(task, 20000), 13001u);
}

TEST(TaskExecutionContext, ZeroMaximumChecksEveryCall) {
  auto ctx = RuntimeExecutionContext::standalone(with_limits(0));
  TaskExecutionContext task(ctx, descriptor(1));
  EXPECT_EQ(task.step(), 1u);
  ASSERT_TRUE(task.check_budget());
  EXPECT_EQ(task.interval(), 0u);
  ctx.token().cancel();
  EXPECT_EQ(calls_until_error(task, 10), 1u);
  EXPECT_EQ(calls_until_error(task, 10), 1u);
}

TEST(TaskExecutionContext, FullCheckGapsFollowTheIntervalUpToTheMaximum) {
  struct Case {
    std::uint64_t max_interval;
    std::uint64_t step;
    std::vector<std::uint64_t> gaps;  // calls between the full checks after the first call
  };
  const Case cases[] = {
      {0, 1, {1, 1, 1, 1}},
      {1, 1, {1, 1, 1, 1}},
      {2, 1, {2, 2, 2, 2}},
      {10, 4, {5, 9, 10, 10}},
      {13001, 6000, {6001, 12001, 13001, 13001}},
      // A chosen step so large that the sum would wrap still stops at the maximum.
      {13001, std::numeric_limits<std::uint64_t>::max(), {13001, 13001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_interval);
    auto ctx = RuntimeExecutionContext::standalone(with_limits(c.max_interval));
    TaskExecutionContext task(ctx, descriptor(1), c.step);
    ASSERT_TRUE(task.check_budget());  // the first call runs the full check
    ctx.token().cancel();              // from now on every full check reports it
    for (std::uint64_t gap : c.gaps) EXPECT_EQ(calls_until_error(task, 20000), gap);
  }
}

TEST(TaskExecutionContext, StepIsDrawnFromTheMaximumsRange) {
  auto ctx = RuntimeExecutionContext::standalone();
  std::set<std::uint64_t> steps;
  for (int i = 0; i < 2000; ++i) {
    TaskExecutionContext task(ctx, descriptor(1));
    ASSERT_GE(task.step(), 255u);
    ASSERT_LT(task.step(), 353u);
    steps.insert(task.step());
  }
  EXPECT_GT(steps.size(), 50u);
}

TEST(TaskExecutionContext, CancellationAndSiblingFailureStopTheTask) {
  auto ctx = RuntimeExecutionContext::standalone(with_limits(0));
  TaskExecutionContext a(ctx, descriptor(1));
  TaskExecutionContext b(ctx, descriptor(2));
  ASSERT_TRUE(a.check_budget());
  (void)ctx.fail(Error::generic("sibling broke"));
  auto r = a.check_budget();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "the task failed: sibling broke");
  EXPECT_EQ(b.check_budget().error().full_message(), "the task failed: sibling broke");
}

// The tracking switch is process-wide and is never turned off again, so the check before and
// after it is turned on lives in one test. When the whole program runs in one process another
// test may have turned it on already; then only the part after it is checked.
TEST(TaskExecutionContext, WorkingSetLimitStopsTheUnitOfWork) {
  if (!memory_tracking_enabled()) {
    // Before the switch is on, no task is stopped for memory.
    auto early = RuntimeExecutionContext::standalone(with_limits(0, 10));
    TaskExecutionContext task(early, descriptor(1));
    ThreadAllocationAccount holder(42);
    holder.attach();
    set_current_account_bytes(1'000'000);
    auto r = task.check_budget();
    holder.detach();
    EXPECT_TRUE(r.has_value());
    EXPECT_FALSE(early.token().is_cancelled());
  }

  enable_memory_tracking();
  constexpr std::uint64_t kLimit = 1'000'000;
  auto ctx = RuntimeExecutionContext::standalone(with_limits(0, kLimit));
  TaskExecutionContext task(ctx, descriptor(1));
  TaskExecutionContext sibling(ctx, descriptor(2));

  // No attached holder: the thread's bytes belong to nobody and are never checked.
  set_current_account(ThreadAccount{0, kLimit * 10});
  EXPECT_TRUE(task.check_budget());

  ThreadAllocationAccount holder(42);
  holder.attach();
  set_current_account_bytes(kLimit);  // exactly the limit passes
  EXPECT_TRUE(task.check_budget());
  set_current_account_bytes(kLimit + 1);
  auto r = task.check_budget();
  holder.detach();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "exceeded working_set limit of 1000000 bytes (observed 1000001 bytes)");
  EXPECT_TRUE(r.error().is(kRuntimeDomain, static_cast<int>(RuntimeErrc::kCapacity)));
  const CapacityError* detail = r.error().detail<CapacityError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(*detail, (CapacityError{"working_set", "bytes", kLimit, kLimit + 1}));
  EXPECT_EQ(detail->debug_string(),
            "CapacityError { metric: \"working_set\", limit: 1000000, observed: 1000001, "
            "unit: \"bytes\" }");

  // The whole unit of work failed with it.
  EXPECT_TRUE(ctx.token().is_cancelled());
  auto s = sibling.check_budget();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full_message(),
            "the task failed: exceeded working_set limit of 1000000 bytes (observed 1000001 "
            "bytes)");
}

TEST(TaskExecutionContext, StatisticsMergeIntoOneEntryPerTaskId) {
  auto ctx = RuntimeExecutionContext::standalone();
  // A task id that never published reads as an empty record.
  EXPECT_EQ(ctx->task_stats(TaskId{99}), TaskStats{});

  TaskExecutionContext a(ctx, descriptor(5));
  TaskExecutionContext b(ctx, descriptor(5));
  TaskStats entry = ctx->task_stats(TaskId{5});
  EXPECT_EQ(entry.task_id, TaskId{5});
  EXPECT_EQ(entry.word, 11u);
  EXPECT_EQ(entry.identity[0], 7);
  EXPECT_FALSE(entry.pipeline_flag.has_value());

  a.set_pipeline_flag(true);
  b.set_pipeline_flag(false);
  EXPECT_EQ(ctx->task_stats(TaskId{5}).pipeline_flag, std::optional<bool>(true));

  b.merge_status_flag(false);
  EXPECT_EQ(ctx->task_stats(TaskId{5}).status_flag, std::optional<bool>(false));
  a.merge_status_flag(true);
  EXPECT_EQ(ctx->task_stats(TaskId{5}).status_flag, std::optional<bool>(true));

  a.record_minimum(50);
  b.record_minimum(70);
  EXPECT_EQ(ctx->task_stats(TaskId{5}).minimum, std::optional<std::uint64_t>(50));
  b.record_minimum(20);
  EXPECT_EQ(ctx->task_stats(TaskId{5}).minimum, std::optional<std::uint64_t>(20));
  EXPECT_EQ(b.stats().minimum, std::optional<std::uint64_t>(20));
  EXPECT_EQ(TaskId{5}.debug_string(), "TaskId(5)");
}

TEST(TaskStats, MergeRules) {
  TaskStats empty;
  TaskStats full;
  full.minimum = 8;
  full.identity[3] = 1;
  full.word = 2;
  full.task_id = TaskId{3};
  full.flag = true;
  full.pipeline_flag = false;
  full.status_flag = true;

  TaskStats e = empty;
  e.merge_from(full);
  EXPECT_EQ(e, full);  // an empty entry takes everything

  TaskStats kept = full;
  TaskStats other;
  other.minimum = 4;
  other.identity[0] = 9;
  other.word = 20;
  other.task_id = TaskId{30};
  other.flag = false;
  other.pipeline_flag = true;
  other.status_flag = false;
  kept.merge_from(other);
  EXPECT_EQ(kept.minimum, std::optional<std::uint64_t>(4));
  EXPECT_EQ(kept.identity, full.identity);  // non-zero values are kept
  EXPECT_EQ(kept.word, 2u);
  EXPECT_EQ(kept.task_id, TaskId{3});
  EXPECT_TRUE(kept.flag);
  EXPECT_EQ(kept.pipeline_flag, std::optional<bool>(true));
  EXPECT_EQ(kept.status_flag, std::optional<bool>(true));

  TaskStats absent = full;
  absent.merge_from(empty);  // absent values change nothing
  EXPECT_EQ(absent, full);
}

}  // namespace
}  // namespace oskel::runtime
