// The sources of the runtime system tables: the rows each computes, a thread walk that ends after a failed step, the instance id read as one
// big-endian number, and the thread pool's two maps copied together.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "oskel/runtime/system/runtime_tables.h"
#include "oskel/std/panic.h"

namespace oskel::runtime {
namespace {

// An error fails the test without ending it, and the caller gets an empty list. Callers therefore
// check the row count before they index a row.
template <class Table>
std::vector<typename Table::Row> select_rows(const Table& table) {
  auto rows = table.rows();
  EXPECT_TRUE(rows.has_value());
  if (!rows) return {};
  return std::move(*rows);
}

// Copies each label into an owned string and keeps the order in which the object answers, so a
// comparison with this list also checks that order.
std::vector<std::string> labels(const Object& object) {
  std::vector<std::string> out;
  for (const auto& e : capability_labels(object)) out.emplace_back(e.label);
  return out;
}

class FakeSelf final : public StoreSelfSource {
 public:
  FakeSelf(std::array<std::uint8_t, 16> id, bool leader, bool poisoned)
      : id_(id), leader_(leader), poisoned_(poisoned) {}
  std::array<std::uint8_t, 16> instance_id() const override { return id_; }
  bool is_leader() const override { return leader_; }
  bool is_poisoned() const override { return poisoned_; }

 private:
  std::array<std::uint8_t, 16> id_;
  bool leader_;
  bool poisoned_;
};

TEST(RuntimeTablesTest, SysSelfReadsTheInstanceIdAsOneBigEndianNumber) {
  // `wide` marks ids that reach 2^96, not those that merely pass 64 bits. The second case has 0xff
  // as byte 4, which is bits 88 to 95, and is not wide. The third has 0x01 as byte 3, which is
  // exactly 2^96, and is.
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    bool leader;
    bool poisoned;
    SelfRow expected;
    bool wide;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02},
       true,
       false,
       {258, "leader", false},
       false},
      {{0, 0, 0, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07},
       false,
       true,
       {make_u128(0xff000000ULL, 7), "follower", true},
       false},
      {{0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       false,
       false,
       {make_u128(0x0000000100000000ULL, 0), "follower", false},
       true},
      {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
       true,
       true,
       {make_u128(0x8000000000000000ULL, 1), "leader", true},
       true},
  };
  for (const Case& c : cases) {
    SysSelfTable table{std::make_shared<FakeSelf>(c.bytes, c.leader, c.poisoned)};
    const auto rows = select_rows(table);
    // Ends the test on a wrong count, since `rows[0]` below must exist.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.expected) << format_u128(c.expected.instance_id);
    EXPECT_EQ(needs_wide_number(rows[0].instance_id), c.wide)
        << format_u128(c.expected.instance_id);
  }
}

// Only the cgroup limit can be chosen. The thread snapshot fails on every call, which gives the
// thread walk test a walk that cannot start.
class FakeProcess final : public PlatformProcess {
 public:
  explicit FakeProcess(std::optional<std::uint64_t> cgroup) : cgroup_(cgroup) {}
  Result<void> set_memory_limit(std::uint64_t) override { return {}; }
  bool has_memory_limit() const override { return false; }
  Result<NativeThreadIterator> native_threads() const override {
    return fail(Error::generic("snapshot refused"));
  }
  std::optional<std::uint64_t> memory_limit() const override { return std::nullopt; }
  std::optional<std::uint64_t> cgroup_memory_limit() const override { return cgroup_; }

 private:
  std::optional<std::uint64_t> cgroup_;
};

TEST(RuntimeTablesTest, SysProcessShowsTheCgroupLimitOnlyWhenThereIsOne) {
  // A cgroup limit of 0 counts as no limit and gives the same empty row as an absent one. 1ULL <<
  // 30 comes through unchanged as 1073741824.
  const std::vector<std::pair<std::optional<std::uint64_t>, ProcessRow>> cases = {
      {std::nullopt, ProcessRow{}},
      {0, ProcessRow{}},
      {1ULL << 30, ProcessRow{1ULL << 30}},
  };
  for (const auto& [cgroup, expected] : cases) {
    SysProcessTable table{std::make_shared<FakeProcess>(cgroup)};
    const auto rows = select_rows(table);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], expected);
  }
}

TEST(RuntimeTablesTest, AThreadWalkEndsAfterItsFirstFailedStep) {
  // A walk whose failing step would fail again on every call: the rows stop at the error row.
  int calls = 0;
  // Calls 1 and 2 give threads 41 and 42, and every later call up to 100 fails. The closure counts
  // its calls so that the test can tell a walk that stopped from one that went on and dropped the
  // extra rows.
  auto next = [&calls]() -> std::optional<Result<NativeThread>> {
    ++calls;
    if (calls > 100) return std::nullopt;  // keeps a walk that never stops from hanging
    if (calls == 1) return Result<NativeThread>(NativeThread{41, "worker"});
    // An empty name is still a name: its row holds "" and not null.
    if (calls == 2) return Result<NativeThread>(NativeThread{42, ""});
    return Result<NativeThread>(fail(Error::generic("walk step failed")));
  };
  const auto rows = native_thread_rows(next);
  // A thread row leaves the error null, and the error row leaves both the id and the name null.
  const std::vector<NativeThreadRow> expected = {
      {41, "worker", std::nullopt},
      {42, "", std::nullopt},
      {std::nullopt, std::nullopt, "walk step failed"},
  };
  EXPECT_EQ(rows, expected);
  // Two threads and the failed step. A fourth call would mean that the walk went on after the
  // error.
  EXPECT_EQ(calls, 3);

  // A walk that cannot start is the select's error.
  SysNativeThreadsTable refused{std::make_shared<FakeProcess>(std::nullopt)};
  // Calls `rows()` directly because `select_rows` would count the expected error as a test
  // failure.
  auto select = refused.rows();
  ASSERT_FALSE(select.has_value());
  EXPECT_EQ(select.error().message(), "snapshot refused");
}

TEST(RuntimeTablesTest, SysNativeThreadsListsThisProcessesThreads) {
  // The two flags hold the helper in place: `named` keeps the select from starting before the name
  // is set, and `stop` keeps the helper alive until the rows have been read.
  std::atomic<bool> stop{false};
  std::atomic<bool> named{false};
  std::thread helper([&] {
    // Linux limits a thread name to 15 characters and the terminating null. This one has 13, so it
    // can be compared whole below.
    pthread_setname_np(pthread_self(), "oskel_rt_test");
    named = true;
    while (!stop) std::this_thread::yield();
  });
  while (!named) std::this_thread::yield();
  auto process = PlatformProcess::open(std::nullopt);
  ASSERT_TRUE(process.has_value());
  SysNativeThreadsTable table{std::shared_ptr<const PlatformProcess>(std::move(*process))};
  const auto rows = select_rows(table);
  // The rows are already in hand, so the helper may end now. Ending it before the select could
  // leave its name out of the list.
  stop = true;
  helper.join();
  // This thread and the helper are certain to be there. The count is a lower bound because the
  // process may run other threads too.
  ASSERT_GE(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.thread_id.has_value());
    EXPECT_FALSE(row.error.has_value());
  }
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const NativeThreadRow& r) { return r.name == "oskel_rt_test"; }));
}

// A pool whose workers come and go under its one lock.
class FakePool final : public ManagedThreadPoolSource {
 public:
  // Copies both maps under one lock. With a lock for each map, a worker could be replaced between
  // the two copies, and a thread would then have no entry in the tag map.
  ManagedThreadMaps copy_thread_maps() const override {
    std::lock_guard lock(mutex_);
    return maps_;
  }
  void add(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    add_locked(id);
  }
  // A worker leaves and another one starts, in one step of the pool.
  void replace_first(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // The tag entry goes first because the search reads the id from `threads.front()`, which the
    // next statement removes. The pool must not be empty, and the front thread must have a tag
    // entry, which `add_locked` ensures by adding to both lists.
    maps_.tags.erase(std::find_if(maps_.tags.begin(), maps_.tags.end(), [&](const auto& t) {
      return t.first == maps_.threads.front().thread_id;
    }));
    maps_.threads.erase(maps_.threads.begin());
    add_locked(id);
  }

 private:
  // The caller holds `mutex_`, which is not recursive, so `replace_first` calls this and not
  // `add`. The remainder by 3 keeps the state within 0 to 2, the values that have a name. Id 8
  // gives state 2, the tag "group2" and a last field of 16.
  void add_locked(std::uint64_t id) {
    maps_.threads.push_back({id, id % 3, static_cast<std::uint8_t>(id % 3), id * 2});
    maps_.tags.push_back({id, {"group" + std::to_string(id % 3)}});
  }
  mutable std::mutex mutex_;
  ManagedThreadMaps maps_;
};

TEST(RuntimeTablesTest, ThreadPoolThreadRowsAndBrokenPools) {
  ManagedThreadMaps maps;
  maps.threads = {{7, 1, 0, 3}, {9, 2, 2, 0}, {11, 2, 1, 12}};
  // The tags stand in another order than the threads, so the rows come out right only if they are
  // matched by id. Thread 7 has an entry with no tags, which is valid and differs from having no
  // entry.
  maps.tags = {{11, {"io"}}, {7, {}}, {9, {"query", "cpu"}}};
  // Rows keep the order of `threads` and write the numbers as text. The third field is the state:
  // 0 is "idle", 1 is "callback" and 2 is "busy".
  const std::vector<ThreadPoolThreadRow> expected = {
      {"7", "1", "idle", "3", {}},
      {"9", "2", "busy", "0", {"query", "cpu"}},
      {"11", "2", "callback", "12", {"io"}},
  };
  EXPECT_EQ(thread_pool_thread_rows(maps), expected);

  struct Broken {
    ManagedThreadMaps maps;
    const char* message;
  };
  // The first pool has thread 7 but no tag entry for it. The second has the entry, but its state 3
  // is one past the last known state.
  const std::vector<Broken> broken = {
      {{{{7, 1, 0, 3}}, {}}, "thread missing from tag map"},
      {{{{7, 1, 3, 3}}, {{7, {}}}}, "invalid thread state 3"},
  };
  for (const Broken& b : broken) {
    // A broken pool raises a panic and is not returned as an error, so reaching the line after the
    // call is itself the failure.
    try {
      (void)thread_pool_thread_rows(b.maps);
      ADD_FAILURE() << b.message;
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), b.message);
    }
  }
}

// The churn thread swaps workers while this one selects. Each swap is one locked step, so every
// consistent copy holds exactly 8 threads. A torn copy would show another count or panic on a
// thread without tags.
TEST(RuntimeTablesTest, ThreadPoolTableStaysConsistentWhileWorkersComeAndGo) {
  auto pool = std::make_shared<FakePool>();
  for (std::uint64_t i = 0; i < 8; ++i) pool->add(i);
  SysThreadPoolThreadsTable table{pool};
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Starts after the ids 0 to 7 added above and only counts up, so no id is in the pool twice
    // and a tag search cannot match the wrong worker.
    for (std::uint64_t id = 8; !stop; ++id) pool->replace_first(id);
  });
  // An expectation and not an assertion, so a wrong count still lets the test go on to stop and
  // join the churn thread.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(select_rows(table).size(), 8u);
  stop = true;
  churn.join();
}

TEST(RuntimeTablesTest, SysTasksListsTrackedTasksAndTheContextObjectShutsTheTrackerDown) {
  auto tracker = TaskTracker::create({}, std::nullopt, 4);
  RuntimeContextOptions options;
  auto ctx = tracker->create_context(options);
  ASSERT_TRUE(ctx.has_value());
  SysTasksTable table{tracker};
  EXPECT_EQ(select_rows(table).size(), 1u);

  RuntimeExecutionContextObject object(tracker);
  EXPECT_EQ(object.name(), "runtime_execution_context");
  EXPECT_EQ(labels(object), (std::vector<std::string>{"track tasks", "close"}));
  auto tracked = take_capability<TrackTasksCapability>(object);
  ASSERT_TRUE(tracked.has_value());
  // The capability refers to the tracker itself, not to a copy, so closing through the object
  // reaches the contexts created from `tracker`.
  EXPECT_EQ(tracked->get(), tracker.get());
  auto close = take_capability<CloseCapability>(object);
  ASSERT_TRUE(close.has_value());
  // Closing succeeds although `ctx` is still held here. It cancels the token of `ctx` and makes
  // the tracker refuse new contexts, as the next lines check.
  EXPECT_TRUE((*close)->close_within(std::chrono::seconds(10)));
  EXPECT_TRUE(ctx->token().is_cancelled());
  auto after = tracker->create_context(options);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "the runtime has been shut down");
}

namespace services {

// These fakes do nothing. Their types alone matter, because the test uses `dynamic_cast` to see
// that a capability hands out the object its source made.
struct FakeRunJobs final : RunJobOperations {};
struct FakeRunWork final : RunManagedWorkOperations {
  Result<void> submit(std::span<const std::string>, WorkItem) override { return {}; }
  std::vector<CapacityGroup> capacity_groups() const override { return {}; }
};
struct FakeCacheOps final : CacheRowsetsOperations {};
// Counts through a borrowed pointer, so the owner of the counter must outlive this object.
struct CountingGc final : GcOperations {
  explicit CountingGc(int* passes) : passes(passes) {}
  Result<void> collect() override {
    ++*passes;
    return {};
  }
  int* passes;
};

class FakeJobPile final : public JobPileSource {
 public:
  std::unique_ptr<RunJobOperations> run_jobs() const override {
    return std::make_unique<FakeRunJobs>();
  }
  std::unique_ptr<GcOperations> garbage_collect() const override {
    return std::make_unique<CountingGc>(&passes);
  }
  // Mutable because `garbage_collect` is const but hands out a pointer through which the count is
  // changed. The count lives in the pile, so it can still be read when the operations are gone.
  mutable int passes = 0;
};

class FakeWorkPool final : public ManagedWorkSource {
 public:
  std::unique_ptr<RunManagedWorkOperations> run() const override {
    return std::make_unique<FakeRunWork>();
  }
  std::uint64_t available_parallelism() const override { return 12; }
};

class FakeRowsetCache final : public RowsetCacheSource {
 public:
  // Copies under the lock and returns by value, so the caller works on its own list after the lock
  // is released.
  std::vector<RowsetCacheEntry> copy_entries() const override {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::unique_ptr<CacheRowsetsOperations> operations() const override {
    return std::make_unique<FakeCacheOps>();
  }
  mutable std::mutex mutex;
  std::vector<RowsetCacheEntry> entries;
};

}  // namespace services

TEST(RuntimeTablesTest, ServiceObjectsAnswerInOrderWithHandlesOnTheirSources) {
  auto pile = std::make_shared<services::FakeJobPile>();
  auto pool = std::make_shared<services::FakeWorkPool>();
  auto cache = std::make_shared<services::FakeRowsetCache>();
  const SysJobsObject jobs(pile);
  const SysThreadPoolObject thread_pool(pool);
  const RowsetCacheObject rowsets(cache);
  struct Case {
    const Object* object;
    std::string_view name;
    std::vector<std::string> labels;
  };
  // The labels are compared in order, so a capability that is added or moved in one of these
  // objects must be changed here too.
  const std::vector<Case> cases = {
      {&jobs, "sys_jobs", {"run jobs", "garbage collect"}},
      {&thread_pool, "sys_thread_pool", {"require immediate", "run", "get available parallelism"}},
      {&rowsets, "rowset_cache", {"cache rowsets"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.object->name(), c.name);
    EXPECT_EQ(describe(*c.object), c.name);
    EXPECT_EQ(labels(*c.object), c.labels) << c.name;
  }

  auto run_jobs = take_capability<RunJobCapability>(jobs);
  ASSERT_TRUE(run_jobs.has_value());
  EXPECT_NE(dynamic_cast<services::FakeRunJobs*>(run_jobs->get()), nullptr);
  auto gc = take_capability<GcCapability>(jobs);
  ASSERT_TRUE(gc.has_value());
  ASSERT_TRUE((*gc)->collect().has_value());
  // One call of `collect` takes the pile's count from 0 to 1, so taking the capability runs no
  // pass by itself.
  EXPECT_EQ(pile->passes, 1);

  auto run = take_capability<RunManagedWorkCapability>(thread_pool);
  ASSERT_TRUE(run.has_value());
  EXPECT_NE(dynamic_cast<services::FakeRunWork*>(run->get()), nullptr);
  auto parallelism = take_capability<AvailableParallelismMetadata>(thread_pool);
  ASSERT_TRUE(parallelism.has_value());
  EXPECT_EQ(parallelism->count, 12u);

  auto cache_ops = take_capability<CacheRowsetsCapability>(rowsets);
  ASSERT_TRUE(cache_ops.has_value());
  EXPECT_NE(dynamic_cast<services::FakeCacheOps*>(cache_ops->get()), nullptr);
}

TEST(RuntimeTablesTest, RowsetCacheRowsWriteThePartitionInHexAndAgeEntriesAgainstOneInstant) {
  // Read once and used both to build the entries and to compute the ages, which makes the expected
  // ages exact however slowly the test runs.
  const auto now = std::chrono::steady_clock::now();
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // The first partition is given its length, 4, because its leading zero byte would otherwise end
  // the string at once.
  const std::vector<RowsetCacheEntry> entries = {
      {"c0", std::string("\x00\x0f\xa5\xff", 4), 4096, now - milliseconds(1500)},
      {"", "", 0, now},
      {"north", "\x10", 1, now - microseconds(999)},
      // Touched after the instant was read: not negative, but 0.
      {"late", "\x7e", 2, now + milliseconds(5)},
  };
  // Each byte becomes two lowercase digits with its leading zero kept, so 0x0f gives "0f". Ages
  // are cut to whole milliseconds: 999 microseconds give 0.
  const std::vector<RowsetCacheRow> expected = {
      {"c0", "000fa5ff", 4096, 1500},
      {"", "", 0, 0},
      {"north", "10", 1, 0},
      {"late", "7e", 2, 0},
  };
  EXPECT_EQ(rowset_cache_rows(entries, now), expected);
}

TEST(RuntimeTablesTest, SysRowsetCacheAgesEntriesNobodyTouchedBetweenReads) {
  auto cache = std::make_shared<services::FakeRowsetCache>();
  // The entry is dated 20 ms back, so the first read finds an age of at least 20 without a wait.
  cache->entries = {
      {"c", "\xab", 10, std::chrono::steady_clock::now() - std::chrono::milliseconds(20)}};
  SysRowsetCacheTable table{cache};
  const auto first = select_rows(table);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto second = select_rows(table);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GE(first[0].ms_since_last_access, 20u);
  // A pause of at least 5 ms always raises the whole millisecond count, so the comparison can be
  // strict. It also shows that a select does not count as an access, which would have reset the
  // age.
  EXPECT_GT(second[0].ms_since_last_access, first[0].ms_since_last_access);
  EXPECT_EQ(second[0].partition, "ab");
}

}  // namespace
}  // namespace oskel::runtime
