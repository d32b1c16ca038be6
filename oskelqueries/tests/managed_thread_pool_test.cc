// The managed thread pool: group sizes from the settings, the groups' tags, vertexes running only
// on threads whose tags suit them, prompt wake-ups of idle threads, and the thread listing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oskel/queries/exec/managed_thread_pool.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::queries {
namespace {

using runtime::RuntimeExecutionContext;

TEST(ManagedThreadPoolSizes, ClassesGetNAndTheRestTheRemainder) {
  struct Case {
    std::uint64_t n;
    std::optional<std::uint64_t> setting;
    std::uint64_t cores;
    ManagedGroupSizes sizes;
  };
  for (const Case& c : {
           Case{5, std::nullopt, 8, {5, 5, 5}},  // 8 × 1.875 = 15
           Case{5, std::nullopt, 2, {5, 5, 0}},  // 3.75 truncated to 3, below 2N
           Case{5, 4, 8, {5, 5, 0}},             // the setting wins, still 2N threads
           Case{5, 20, 8, {5, 5, 10}},
           Case{1, std::nullopt, 12, {1, 1, 20}},  // 22.5 truncated
           Case{~std::uint64_t{0}, 3, 8, {~std::uint64_t{0}, ~std::uint64_t{0}, 0}},
       }) {
    EXPECT_EQ(managed_group_sizes(c.n, managed_thread_total(c.setting, c.cores)), c.sizes)
        << c.n << " " << c.cores;
  }
  EXPECT_EQ(managed_thread_total(std::nullopt, ~std::uint64_t{0}), ~std::uint64_t{0});
}

TEST(ManagedThreadPool, RefusesZeroThreadsPerClass) {
  auto pool = ManagedThreadPool::create({}, JobPile(0, {}), 8, nullptr);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(),
            "cannot create a thread pool with 0 threads per scheduling class");
}

VertexData vertex(TextSet requirements) {
  VertexData v;
  v.requirements = std::move(requirements);
  return v;
}

TEST(ManagedThreadPool, RunsVertexesOnlyOnThreadsWhoseTagsSuitThem) {
  JobPile pile(2, {3600, 0});
  std::atomic<int> ran{0};
  auto created = ManagedThreadPool::create({std::nullopt, true}, pile, 4,  // 7 → 2, 2, 3
                                           [&](WorkItem) -> Result<void> {
                                             ++ran;
                                             return {};
                                           });
  ASSERT_TRUE(created) << created.error().full_message();
  auto pool = *created;
  EXPECT_EQ(pool->thread_count(), 7u);
  EXPECT_EQ(pool->available_parallelism(), 7u);
  EXPECT_EQ(runtime::query_metric_catalogue()[0].value, 7u);
  const auto& tags = pool->group_tags();
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags.at(0), (TextSet{"local", "sched_class_0", "v2"}));
  EXPECT_EQ(tags.at(1), (TextSet{"local", "sched_class_1", "v2"}));
  EXPECT_EQ(tags.at(2), (TextSet{"local", "v2"}));

  // Three jobs, one per requirement kind; a class that does not exist is never run.
  const auto t0 = RuntimeExecutionContext::standalone();
  const auto t1 = RuntimeExecutionContext::standalone();
  const auto t2 = RuntimeExecutionContext::standalone();
  Job j1(t0), j2(t1), j3(t2);
  for (int i = 0; i < 6; ++i) j1.add_vertex(vertex({"local", "v2", "sched_class_1"}));
  for (int i = 0; i < 4; ++i) j2.add_vertex(vertex({"local", "v2"}));
  j3.add_vertex(vertex({"local", "v2", "sched_class_2"}));
  pile.submit(std::move(j3));
  pile.submit(std::move(j1));
  pile.submit(std::move(j2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ran.load() < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran.load(), 10);

  // The listing: every thread with its group's tags; class 1 ran the six class-1 vertexes.
  const auto maps = pool->copy_thread_maps();
  ASSERT_EQ(maps.threads.size(), 7u);
  ASSERT_EQ(maps.tags.size(), 7u);
  std::uint64_t per_group[3] = {0, 0, 0};
  for (const auto& t : maps.threads) {
    ASSERT_LT(t.group_id, 3u);
    EXPECT_LE(t.state, 2u);
    per_group[t.group_id] += t.items_completed;
  }
  EXPECT_GE(per_group[1], 6u);
  EXPECT_EQ(per_group[0] + per_group[1] + per_group[2], 10u);
  const auto rows = runtime::thread_pool_thread_rows(maps);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].group_id, "0");
  EXPECT_EQ(rows[6].tags, (std::vector<std::string>{"local", "v2"}));
}

TEST(ManagedThreadPool, IdleThreadsWakePromptlyForEachNewJob) {
  // Every thread is parked in the pile between jobs; a lost wake-up would cost the runtime
  // pool's sleep bound (about a second) per job.
  JobPile pile(1, {3600, 0});
  std::atomic<int> ran{0};
  auto created = ManagedThreadPool::create({4, false}, pile, 8, [&](WorkItem) -> Result<void> {
    ++ran;
    return {};
  });
  ASSERT_TRUE(created);
  auto pool = *created;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let every thread park
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 20; ++i) {
    Job job(RuntimeExecutionContext::standalone());
    job.add_vertex(vertex({"v2", "local"}));
    pile.submit(std::move(job));
    while (ran.load() < i) std::this_thread::yield();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::uint64_t idle = 0;
  for (const auto& [tags, count] : pool->idle_capacity()) idle += count;
  EXPECT_EQ(idle, pool->thread_count());
}

// What the cluster side sees through the runtime's "run" operations: every distinct tag set with
// its idle threads, and work submitted by its requirements.
TEST(ManagedThreadPool, RunOperationsReportGroupsAndTakeWork) {
  JobPile pile(1, {3600, 0});
  auto created = ManagedThreadPool::create({4, false}, pile, 8, nullptr);
  ASSERT_TRUE(created);
  auto pool = *created;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let every thread park
  std::unique_ptr<runtime::RunManagedWorkOperations> run = pool->run();
  const std::vector<runtime::CapacityGroup> groups = run->capacity_groups();
  std::uint64_t idle = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    idle += groups[i].idle;
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(groups[i].features, groups[j].features);
  }
  EXPECT_EQ(idle, pool->thread_count());

  std::atomic<bool> ran{false};
  const std::vector<std::string> required{"v2"};
  ASSERT_TRUE(run->submit(required, [&]() -> Result<void> {
    ran = true;
    return {};
  }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(ran.load());
}

// Work submitted by requirements runs only in a group whose tags hold every one of them, through
// both forms of `submit`: a repeated requirement counts once, and a long list (beyond what the
// pool keeps on its stack) selects the same way.
TEST(ManagedThreadPool, SubmittedWorkRunsOnlyWhereEveryRequirementIsATag) {
  JobPile pile(1, {3600, 0});
  auto created = ManagedThreadPool::create({4, false}, pile, 8, nullptr);  // 1, 1, 2 threads
  ASSERT_TRUE(created);
  auto pool = *created;
  std::unique_ptr<runtime::RunManagedWorkOperations> run = pool->run();
  const std::vector<std::string> nine_v2(9, "v2");
  std::vector<std::string> nine_and_unknown = nine_v2;
  nine_and_unknown.back() = "sched_class_2";
  struct Case {
    std::vector<std::string> required;
    bool runs;
    std::optional<std::uint64_t> group;  // the group it must run in, when that is known
  };
  const Case cases[] = {
      {{"sched_class_1", "v2"}, true, 1},
      {{"sched_class_0", "sched_class_0", "local"}, true, 0},
      {{"remote", "v2"}, false, std::nullopt},
      {{"sched_class_0", "sched_class_1"}, false, std::nullopt},
      {nine_v2, true, std::nullopt},  // every group suits it
      {nine_and_unknown, false, std::nullopt},
  };
  const auto completed = [&] {
    std::map<std::uint64_t, std::uint64_t> by_group;
    for (const runtime::ManagedThread& t : pool->copy_thread_maps().threads) {
      by_group[t.group_id] += t.items_completed;
    }
    return by_group;
  };
  for (const Case& c : cases) {
    for (int form = 0; form < 2; ++form) {
      SCOPED_TRACE(testing::Message() << c.required.front() << " ×" << c.required.size()
                                      << (form == 0 ? " list" : " set"));
      const auto before = completed();
      std::atomic<bool> ran{false};
      auto work = [&]() -> Result<void> {
        ran = true;
        return {};
      };
      if (form == 0) {
        ASSERT_TRUE(run->submit(c.required, work));
      } else {
        ASSERT_TRUE(pool->submit(TextSet(c.required.begin(), c.required.end()), work));
      }
      const bool runs = c.runs;
      const auto deadline = std::chrono::steady_clock::now() +
                            (runs ? std::chrono::seconds(5) : std::chrono::seconds(0)) +
                            std::chrono::milliseconds(30);
      while (!ran.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_EQ(ran.load(), runs);
      // The count moves once the item has returned.
      std::map<std::uint64_t, std::uint64_t> after;
      std::uint64_t moved = 0;
      for (int i = 0; i < 500; ++i) {
        after = completed();
        moved = 0;
        for (const auto& [g, n] : after) moved += n - before.at(g);
        if (moved == (runs ? 1u : 0u)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(moved, runs ? 1u : 0u);
      if (c.group) {
        EXPECT_EQ(after.at(*c.group) - before.at(*c.group), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace oskel::queries
