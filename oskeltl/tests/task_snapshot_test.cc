// The copy of a query's task statistics, taken while tasks still publish.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "oskel/runtime/context.h"

namespace oskel::tl {
namespace {

using runtime::RuntimeExecutionContext;
using runtime::TaskId;
using runtime::TaskStats;

// Checks that a snapshot of the task table is an owned copy that agrees with task_stats. The first
// test registers three tasks, merges one minimum and compares the copy with the live values, then
// merges again to show that the copy stays as it was. The second keeps taking snapshots while four
// threads merge, and compares a last one with the live table after the joins.
TEST(TaskSnapshot, ExactCopyOfTheTable) {
  RuntimeExecutionContext ctx = RuntimeExecutionContext::standalone();
  EXPECT_TRUE(ctx->snapshot_tasks().empty());
  for (std::uint64_t i = 1; i <= 3; ++i) {
    runtime::TaskDescriptor d;
    d.task_id = TaskId{i};
    d.word = i * 10;
    ctx->register_task(d);
  }
  TaskStats rec;
  rec.minimum = 7;
  ctx->merge_task_stats(TaskId{2}, rec);
  const auto snap = ctx->snapshot_tasks();
  ASSERT_EQ(snap.size(), 3u);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(snap.at(TaskId{i}), ctx->task_stats(TaskId{i}));
  }
  EXPECT_EQ(snap.at(TaskId{2}).minimum, 7u);
  // The copy is owned: later publications do not reach it.
  rec.minimum = 1;
  ctx->merge_task_stats(TaskId{2}, rec);
  EXPECT_EQ(snap.at(TaskId{2}).minimum, 7u);
}

TEST(TaskSnapshot, ConsistentWhileWorkersPublish) {
  RuntimeExecutionContext ctx = RuntimeExecutionContext::standalone();
  constexpr int kWorkers = 4;
  constexpr std::uint64_t kTasks = 64;
  constexpr std::uint64_t kRounds = 200;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (std::uint64_t round = 0; round < kRounds; ++round) {
        for (std::uint64_t t = 0; t < kTasks; ++t) {
          TaskStats rec;
          // Counts down from 200 to 1, so a task's minimum can only fall from one snapshot to the
          // next.
          rec.minimum = kRounds - round;
          rec.identity.fill(static_cast<std::uint8_t>(w + 1));
          // Word and identity can be worked out again from the id: worker 2 with t = 5 publishes
          // id 133 and word 3005, and the reader gets 133 / 64 + 1 = 3 and 133 % 64 = 5.
          rec.word = static_cast<std::uint64_t>(w + 1) * 1000 + t;
          ctx->merge_task_stats(TaskId{static_cast<std::uint64_t>(w) * kTasks + t}, rec);
        }
      }
      done.fetch_add(1);
    });
  }
  // Starts at the largest value, so the first minimum seen for a task passes whatever it is.
  std::vector<std::uint64_t> last_min(kWorkers * kTasks, ~std::uint64_t{0});
  std::size_t last_size = 0;
  int snapshots = 0;
  // At least ten copies are checked even when the workers finish first.
  while (done.load() < kWorkers || snapshots < 10) {
    const auto snap = ctx->snapshot_tasks();
    ++snapshots;
    ASSERT_GE(snap.size(), last_size);
    last_size = snap.size();
    for (const auto& [id, stats] : snap) {
      ASSERT_LT(id.value, last_min.size());
      const auto w = static_cast<std::uint8_t>(id.value / kTasks + 1);
      // Every field of an entry comes from one whole publication.
      for (std::uint8_t b : stats.identity) ASSERT_EQ(b, w);
      ASSERT_EQ(stats.word, w * 1000u + id.value % kTasks);
      ASSERT_TRUE(stats.minimum.has_value());
      ASSERT_LE(*stats.minimum, last_min[id.value]);
      last_min[id.value] = *stats.minimum;
    }
  }
  for (auto& t : workers) t.join();
  const auto final_snap = ctx->snapshot_tasks();
  ASSERT_EQ(final_snap.size(), kWorkers * kTasks);
  for (const auto& [id, stats] : final_snap) {
    // The last round is 199, which publishes 200 - 199 = 1.
    EXPECT_EQ(stats.minimum, 1u);
    EXPECT_EQ(stats, ctx->task_stats(id));
  }
}

}  // namespace
}  // namespace oskel::tl
