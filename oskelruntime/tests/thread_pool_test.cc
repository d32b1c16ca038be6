#include "oskel/runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oskel/runtime/errors.h"
#include "oskel/runtime/idle_workers.h"
#include "oskel/runtime/metrics.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/thread.h"

namespace oskel::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects the pool's diagnostic events.
std::mutex g_events_mutex;
std::vector<std::pair<std::string, std::string>> g_events;
void record_event(const ThreadPoolEvent& e) {
  std::lock_guard lock(g_events_mutex);
  EXPECT_EQ(e.target, "oskelruntime::thread_pool");
  g_events.emplace_back(std::string(e.message), e.err);
}
std::vector<std::pair<std::string, std::string>> take_events() {
  std::lock_guard lock(g_events_mutex);
  return std::exchange(g_events, {});
}

// A gate that work items wait on until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Counters {
  std::uint64_t complete, failed, panic, enqueue, idle, start, deprioritize;
  static Counters now() {
    auto& m = RuntimeMetrics::get();
    return {m.thread_pool_item_complete.load(),      m.thread_pool_item_failed.load(),
            m.thread_pool_item_panic.load(),         m.thread_pool_run_enqueue.load(),
            m.thread_pool_idle_run_immediate.load(), m.thread_pool_thread_start.load(),
            m.thread_pool_thread_deprioritize.load()};
  }
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_thread_pool_event_sink(record_event);
    take_events();
  }
  void TearDown() override { set_thread_pool_event_sink(nullptr); }

  // A pool with the given groups (threads, deprioritize) labelled "g<id>" and "all".
  std::unique_ptr<ThreadPool> make_pool(std::vector<std::pair<std::uint32_t, bool>> groups,
                                        std::vector<IdleHook> hooks = {}) {
    ThreadPoolBuilder b;
    descriptors_.clear();
    for (auto [threads, low] : groups) {
      const std::uint32_t id = b.add_group(threads, low);
      descriptors_.push_back(GroupDescriptor{id, {"g" + std::to_string(id), "all"}});
    }
    for (auto& h : hooks) b.add_idle_hook(std::move(h));
    return ThreadPool::spawn(std::move(b));
  }
  Result<void> run(ThreadPool& pool, std::vector<std::string_view> selector, WorkItem item) {
    return pool.run(descriptors_, selector, std::move(item));
  }

  std::vector<GroupDescriptor> descriptors_;
};

TEST_F(ThreadPoolTest, TwoWorkersRunTwoItemsAtOnceAndTheThirdWaits) {
  auto pool = make_pool({{2, false}});
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(*pool, {}, [&]() -> Result<void> {
                  ++started;
                  gate.wait();
                  ++finished;
                  return {};
                }).has_value());
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return pool->count_workers(0, WorkerState::kRunning) == 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(started.load(), 2);
  gate.open();
  EXPECT_TRUE(eventually([&] { return finished.load() == 3; }));
  EXPECT_TRUE(eventually([&] { return pool->count_workers(0, WorkerState::kWaiting) == 2; }));
}

TEST_F(ThreadPoolTest, WorkMatchingSeveralGroupsRunsOnce) {
  auto pool = make_pool({{2, false}, {2, false}, {1, false}});
  constexpr int kItems = 2000;
  std::vector<std::atomic<int>> runs(kItems);
  const Counters before = Counters::now();
  for (int i = 0; i < kItems; ++i) {
    // "all" matches every group; "g1" only group 1; the empty selector every group.
    std::vector<std::string_view> selector;
    if (i % 3 == 1) selector = {"all"};
    if (i % 3 == 2) selector = {"g1", "all"};
    ASSERT_TRUE(run(*pool, selector, [&runs, i]() -> Result<void> {
                  ++runs[i];
                  return {};
                }).has_value());
  }
  ASSERT_TRUE(eventually([&] {
    return Counters::now().complete - before.complete == static_cast<std::uint64_t>(kItems);
  }));
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(Counters::now().enqueue - before.enqueue, static_cast<std::uint64_t>(kItems));

  // A selector that matches no group queues nothing.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(run(*pool, {"nowhere"}, [&]() -> Result<void> {
                ran = true;
                return {};
              }).has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
}

TEST_F(ThreadPoolTest, FailuresAndPanicsAreCountedAndTheWorkerGoesOn) {
  auto pool = make_pool({{1, false}});
  struct Case {
    std::string name;
    std::function<Result<void>()> body;
    std::uint64_t failed, panicked;
    std::vector<std::pair<std::string, std::string>> events;
  };
  const std::vector<Case> cases = {
      {"ok", [] { return Result<void>(); }, 0, 0, {}},
      {"canceled", [] { return Result<void>(fail(canceled_error())); }, 0, 0, {}},
      {"canceled deep",
       [] {
         return Result<void>(
             fail(Error::wrap(kGenericDomain, 0, "scan stopped", poison_error(canceled_error()))));
       },
       0,
       0,
       {}},
      {"failed",
       [] { return Result<void>(fail(Error::generic("disk on fire"))); },
       1,
       0,
       {{"thread pool thread failed", "disk on fire"}}},
      {"poisoned",
       [] { return Result<void>(fail(poison_error(Error::generic("first")))); },
       1,
       0,
       {{"thread pool thread failed", "the task failed: first"}}},
      {"panic",
       []() -> Result<void> { panic("broken invariant"); },
       0,
       1,
       {{"thread pool thread panicked", "broken invariant"}}},
      {"foreign throw",
       []() -> Result<void> { throw 42; },
       0,
       1,
       {{"thread pool thread panicked", "unknown panic"}}},
  };
  std::set<std::uint32_t> worker_tids;
  for (const Case& c : cases) {
    const Counters before = Counters::now();
    std::atomic<std::uint32_t> tid{0};
    ASSERT_TRUE(run(*pool, {}, [&, body = c.body]() -> Result<void> {
                  tid = platform::current_thread_id();
                  return body();
                }).has_value());
    ASSERT_TRUE(eventually([&] {
      const Counters n = Counters::now();
      return n.complete + n.panic - before.complete - before.panic == 1;
    })) << c.name;
    const Counters after = Counters::now();
    EXPECT_EQ(after.complete - before.complete, 1 - c.panicked) << c.name;
    EXPECT_EQ(after.failed - before.failed, c.failed) << c.name;
    EXPECT_EQ(after.panic - before.panic, c.panicked) << c.name;
    EXPECT_EQ(take_events(), c.events) << c.name;
    worker_tids.insert(tid.load());
  }
  // One worker ran them all: failures and panics did not end it.
  EXPECT_EQ(worker_tids.size(), 1u);
}

// Workers start at the nice value of the thread that spawns the pool, and a marked group lowers
// its priority only from 0: the expectations are relative to that starting value, whatever nice
// value the test itself runs at. The second case spawns from a thread niced further, so that the
// "not 0, left alone" rule is checked even when the suite runs at 0.
TEST_F(ThreadPoolTest, WorkersAreNamedAndOnlyMarkedGroupsAreLowered) {
  const std::optional<int> own_nice = platform::current_thread_nice();
  ASSERT_TRUE(own_nice.has_value());
  for (const int extra : {0, 2}) {
    SCOPED_TRACE("spawned at the test's nice value + " + std::to_string(extra));
    const Counters before = Counters::now();
    std::unique_ptr<ThreadPool> pool;
    std::optional<int> start;
    std::thread spawner([&] {
      // Raising one's own nice value needs no privilege.
      if (extra != 0) {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(platform::current_thread_id()),
                                std::min(*own_nice + extra, 19)),
                  0);
      }
      start = platform::current_thread_nice();
      pool = make_pool({{2, false}, {2, true}});
    });
    spawner.join();
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(eventually([&] { return Counters::now().start - before.start == 4; }));
    std::mutex mu;
    std::vector<std::tuple<std::string, std::string, std::optional<int>>> seen;
    Gate gate;
    for (std::string group : {"g0", "g1"}) {
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(run(*pool, {group}, [&, group]() -> Result<void> {
                      {
                        std::lock_guard lock(mu);
                        seen.emplace_back(group, platform::current_thread_name(),
                                          platform::current_thread_nice());
                      }
                      gate.wait();  // keep the worker busy so each item runs on its own thread
                      return {};
                    }).has_value());
      }
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return seen.size() == 4;
    }));
    gate.open();
    const int lowered = *start == 0 ? platform::kLoweredNice : *start;
    for (const auto& [group, name, nice] : seen) {
      EXPECT_EQ(name, "oskel_worker");
      EXPECT_EQ(nice, group == "g1" ? lowered : *start) << group;
    }
    // The marked group counts once per thread at its start, and once more for each change.
    EXPECT_EQ(Counters::now().deprioritize - before.deprioritize, *start == 0 ? 4u : 2u);
    pool.reset();
  }
}

TEST_F(ThreadPoolTest, IdleHooksAreAskedInOrder) {
  std::atomic<int> first_asked{0}, handed{0};
  std::atomic<bool> ran{false};
  std::vector<IdleHook> hooks;
  hooks.push_back([&]() -> std::optional<WorkItem> {
    ++first_asked;
    return std::nullopt;
  });
  hooks.push_back([&]() -> std::optional<WorkItem> {
    if (handed.exchange(1) != 0) return std::nullopt;
    return WorkItem([&]() -> Result<void> {
      ran = true;
      return {};
    });
  });
  const Counters before = Counters::now();
  auto pool = make_pool({{1, false}}, std::move(hooks));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_GE(first_asked.load(), 1);
  EXPECT_TRUE(eventually([&] { return Counters::now().idle - before.idle == 1; }));
}

// A worker hook learns which worker asks and gets its waker: a source of work that keeps the
// waker of a worker it had nothing for wakes it as soon as it has, whether the worker sleeps
// already or is still on its way to sleep. Without the waker the worker would sleep up to its
// sleep bound (about a second) per item.
TEST_F(ThreadPoolTest, WorkerHooksWakeTheirWorkerWhenWorkArrives) {
  struct Source {
    std::mutex mutex;
    int available = 0;
    std::vector<Waker> waiting;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> askers;  // index, group
  };
  auto source = std::make_shared<Source>();
  std::atomic<int> ran{0};
  ThreadPoolBuilder b;
  b.add_group(1, false);
  b.add_group(2, false);
  b.add_worker_idle_hook([source, &ran](const IdleWorker& w) -> std::optional<WorkItem> {
    std::lock_guard lock(source->mutex);
    source->askers.emplace_back(w.index, w.group_id);
    if (source->available == 0) {
      source->waiting.push_back(*w.waker);
      return std::nullopt;
    }
    --source->available;
    return WorkItem([&ran]() -> Result<void> {
      ++ran;
      return {};
    });
  });
  auto pool = ThreadPool::spawn(std::move(b));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(source->mutex);
    return source->waiting.size() >= 3;
  }));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 20; ++i) {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(source->mutex);
      ++source->available;
      wake.swap(source->waiting);
    }
    for (const Waker& w : wake) w.wake();
    while (ran.load() < i) std::this_thread::yield();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  {
    std::lock_guard lock(source->mutex);
    for (auto [index, group] : source->askers) {
      EXPECT_LT(index, 3u);
      EXPECT_EQ(group, index == 0 ? 0u : 1u);
    }
  }
  // Each worker counts the items it ran.
  EXPECT_TRUE(eventually([&] {
    std::uint64_t sum = 0;
    for (const auto& w : pool->workers()) sum += w.items_completed;
    return sum == 20;
  }));
}

TEST_F(ThreadPoolTest, ClosedQueuesRefuseWorkAndUnknownGroupsStop) {
  auto pool = make_pool({{1, false}, {1, false}});
  pool->close_group(1);
  std::atomic<int> runs{0};
  auto item = [&]() -> Result<void> {
    ++runs;
    return {};
  };
  auto refused = run(*pool, {"g1"}, item);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the thread pool is not in a suitable state");
  // Offered to both groups: refused by the closed one, still run by the open one.
  auto partly = run(*pool, {"all"}, item);
  EXPECT_FALSE(partly.has_value());
  EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));

  ASSERT_TRUE(pool->run_on_worker(0, item).has_value());
  EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
  EXPECT_EQ(pool->run_on_worker(2, item).error().message(), "provided worker index is invalid");

  std::vector<GroupDescriptor> bogus = {GroupDescriptor{9, {"x"}}};
  EXPECT_THROW((void)pool->run(bogus, {}, item), Panic);

  pool->shutdown();
  EXPECT_EQ(run(*pool, {}, item).error().message(), "the thread pool is not in a suitable state");
}

TEST_F(ThreadPoolTest, ShutdownDropsQueuedWorkAndJoinsTheWorkers) {
  auto pool = make_pool({{1, false}, {2, false}});
  Gate gate;
  std::atomic<bool> running{false}, finished{false};
  std::atomic<int> ran_after{0};
  ASSERT_TRUE(run(*pool, {"g0"}, [&]() -> Result<void> {
                running = true;
                gate.wait();
                std::this_thread::sleep_for(20ms);
                finished = true;
                return {};
              }).has_value());
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  auto witness = std::make_shared<int>(0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run(*pool, {"g0"}, [&, w = witness]() -> Result<void> {
                  ++ran_after;
                  return {};
                }).has_value());
  }
  EXPECT_EQ(witness.use_count(), 6);
  std::thread opener([&] {
    std::this_thread::sleep_for(30ms);
    gate.open();
  });
  const auto t0 = Clock::now();
  pool.reset();  // the owner closes: nothing of the pool runs after this returns
  const auto took = Clock::now() - t0;
  opener.join();
  EXPECT_TRUE(finished.load());  // the running item finished before the pool was gone
  EXPECT_EQ(ran_after.load(), 0);
  EXPECT_EQ(witness.use_count(), 1);  // the queued items were dropped
  EXPECT_LT(took, 1s);                // waiting workers did not sit out their park timeout

  // No worker thread is left in the process.
  auto threads = platform::list_process_threads();
  ASSERT_TRUE(threads.has_value());
  for (const auto& t : *threads) EXPECT_NE(t.name, "oskel_worker") << t.thread_id;
}

TEST_F(ThreadPoolTest, APoolShutDownFromItsOwnWorkerDoesNotWaitForItself) {
  auto pool = make_pool({{2, false}});
  std::atomic<bool> done{false};
  ThreadPool* raw = pool.get();
  ASSERT_TRUE(run(*pool, {}, [&]() -> Result<void> {
                raw->shutdown();
                done = true;
                return {};
              }).has_value());
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  pool.reset();
  SUCCEED();
}

TEST_F(ThreadPoolTest, UnparkAllWakesEveryRegisteredThread) {
  ParkedThreads table;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      {
        std::lock_guard lock(mu);
        table.add(platform::current_thread_id(), current_parker());
      }
      current_parker()->park_timeout(30s);
      ++woken;
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return table.size() == 3;
  }));
  std::this_thread::sleep_for(20ms);
  const auto t0 = Clock::now();
  {
    std::lock_guard lock(mu);
    table.unpark_all();
    EXPECT_TRUE(table.empty());
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST_F(ThreadPoolTest, StressManyProducersAndGroups) {
  auto pool = make_pool({{3, false}, {2, true}, {1, false}});
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  std::atomic<std::uint64_t> sum{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int n = p * kPerProducer + i;
        std::vector<std::string_view> selector;
        if (n % 4 == 1) selector = {"g0"};
        if (n % 4 == 2) selector = {"all"};
        if (n % 4 == 3) selector = {"g2"};
        ASSERT_TRUE(pool->run(descriptors_, selector,
                              [&runs, &sum, n]() -> Result<void> {
                                ++runs[n];
                                sum += static_cast<std::uint64_t>(n);
                                if (n % 1000 == 999) return fail(Error::generic("odd one"));
                                return {};
                              })
                        .has_value());
      }
    });
  }
  for (auto& t : producers) t.join();
  const std::uint64_t total = kProducers * kPerProducer;
  ASSERT_TRUE(eventually(
      [&] {
        std::uint64_t done = 0;
        for (auto& r : runs) done += static_cast<std::uint64_t>(r.load());
        return done == total;
      },
      15s));
  pool.reset();
  for (std::size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << n;
  EXPECT_EQ(sum.load(), total * (total - 1) / 2);
  EXPECT_EQ(take_events().size(), total / 1000);
}

// The wake rule, driven by hand: sleepers wake one per unit of work, not while another worker is
// searching, a batch wakes min(n - searching, sleeping), the last searcher to find work wakes
// the next one while work remains, and work for one worker wakes that worker.
TEST(IdleWorkersTest, WakeAtMostOneSleeperPerUnitOfWork) {
  constexpr std::size_t kWorkers = 5;
  IdleWorkers idle(kWorkers);
  std::vector<std::atomic<bool>> woken(kWorkers);
  // 0: still searching; 1: found work, none left; 2: found work, more left.
  std::vector<std::atomic<int>> found(kWorkers);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] {
      idle.start_searching();
      idle.sleep(
          i, [] { return false; }, 20s);
      woken[i] = true;
      while (found[i].load() == 0) std::this_thread::sleep_for(1ms);
      idle.found_work([&] { return found[i].load() == 2; });
    });
  }
  auto awake = [&] {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < kWorkers; ++i) {
      if (woken[i].load()) out.push_back(i);
    }
    return out;
  };
  auto settle = [&](std::size_t sleeping, std::size_t searching, std::size_t awake_count) {
    EXPECT_TRUE(eventually([&] {
      return idle.sleeping() == sleeping && idle.searching() == searching &&
             awake().size() == awake_count;
    })) << "sleeping "
        << idle.sleeping() << " searching " << idle.searching() << " awake " << awake().size();
    std::this_thread::sleep_for(20ms);  // and nobody else wakes
    EXPECT_EQ(awake().size(), awake_count);
  };
  settle(5, 0, 0);

  idle.notify(1);  // one unit: one sleeper
  settle(4, 1, 1);
  const std::size_t first = awake()[0];
  idle.notify(1);  // a searcher is awake already: it will find the work
  settle(4, 1, 1);
  idle.notify(3);  // three units, one searcher: two more
  settle(2, 3, 3);

  // Two of the searchers find work; the last one sees more left and wakes the next sleeper.
  std::vector<std::size_t> up = awake();
  found[up[0]] = 1;
  found[up[1]] = 1;
  settle(2, 1, 3);
  found[up[2]] = 2;
  settle(1, 1, 4);

  // Work for one worker wakes that one.
  std::size_t last = kWorkers;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    if (!woken[i].load()) last = i;
  }
  ASSERT_NE(last, kWorkers);
  idle.notify_worker(last);
  settle(0, 2, 5);
  for (auto& f : found) {
    if (f.load() == 0) f = 1;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(idle.searching(), 0u);
  EXPECT_NE(first, kWorkers);

  // notify_all wakes every sleeper.
  IdleWorkers all(3);
  std::atomic<int> returned{0};
  std::vector<std::thread> sleepers;
  for (std::size_t i = 0; i < 3; ++i) {
    sleepers.emplace_back([&, i] {
      all.start_searching();
      all.sleep(
          i, [] { return false; }, 20s);
      ++returned;
    });
  }
  ASSERT_TRUE(eventually([&] { return all.sleeping() == 3; }));
  all.notify_all();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(all.searching(), 3u);
}

// Searchers spin while one or two search or while they are at most half the busy workers; the
// rest go to sleep at once.
TEST(IdleWorkersTest, OnlyAFewWorkersSpinAtOnce) {
  struct Case {
    std::size_t workers, searching;
    bool spins;
  };
  for (const Case& c : {Case{1, 1, true}, Case{4, 2, true}, Case{4, 3, false}, Case{15, 3, true},
                        Case{15, 5, true}, Case{15, 6, false}, Case{15, 15, false}}) {
    IdleWorkers idle(c.workers);
    for (std::size_t i = 0; i < c.searching; ++i) idle.start_searching();
    EXPECT_EQ(idle.should_spin(), c.spins)
        << c.workers << " workers, " << c.searching << " searching";
  }
}

// Counts how each item ended: run once, or dropped unrun. Moved-from copies count nothing.
struct ItemLedger {
  std::atomic<std::uint64_t> created{0}, ran{0}, dropped{0}, ran_twice{0};
};
class TrackedItem {
 public:
  explicit TrackedItem(ItemLedger& ledger) : ledger_(&ledger) { ++ledger.created; }
  TrackedItem(TrackedItem&& o) noexcept
      : ledger_(std::exchange(o.ledger_, nullptr)), ran_(o.ran_) {}
  TrackedItem& operator=(TrackedItem&&) = delete;
  ~TrackedItem() {
    if (ledger_ != nullptr && !ran_) ++ledger_->dropped;
  }
  Result<void> operator()() {
    if (ran_) ++ledger_->ran_twice;
    ran_ = true;
    ++ledger_->ran;
    return {};
  }

 private:
  ItemLedger* ledger_;
  bool ran_ = false;
};

// Several producers offer items one by one, in batches and to single workers, to groups of
// different sizes: every item runs exactly once and nothing is dropped.
TEST_F(ThreadPoolTest, StressEveryWayOfOfferingRunsEachItemOnce) {
  auto pool = make_pool({{3, false}, {1, true}, {4, false}});
  ItemLedger ledger;
  constexpr int kProducers = 6;
  constexpr int kRounds = 600;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<std::string_view> selectors[] = {{}, {"g0"}, {"g2"}, {"all"}, {"g1"}};
      for (int r = 0; r < kRounds; ++r) {
        const auto& selector = selectors[static_cast<std::size_t>(r + p) % 5];
        switch (r % 3) {
          case 0:
            ASSERT_TRUE(pool->run(descriptors_, selector, TrackedItem(ledger)).has_value());
            break;
          case 1: {
            std::vector<WorkItem> batch;
            for (int i = 0; i < 1 + (r % 17); ++i) batch.emplace_back(TrackedItem(ledger));
            ASSERT_TRUE(pool->run_batch(descriptors_, selector, batch).has_value());
            break;
          }
          default:
            ASSERT_TRUE(pool->run_on_worker(static_cast<std::uint32_t>(r % 8), TrackedItem(ledger))
                            .has_value());
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(eventually([&] { return ledger.ran.load() == ledger.created.load(); }, 20s))
      << ledger.ran.load() << " of " << ledger.created.load();
  pool.reset();
  EXPECT_EQ(ledger.ran.load(), ledger.created.load());
  EXPECT_EQ(ledger.ran_twice.load(), 0u);
  EXPECT_EQ(ledger.dropped.load(), 0u);
}

// Producers keep offering while the pool shuts down: each item runs at most once or is dropped
// unrun, none runs after `shutdown` has returned, and every offer after it fails.
TEST_F(ThreadPoolTest, StressShutdownRacingWithOffers) {
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto pool = make_pool({{2, false}, {3, false}});
    ItemLedger ledger;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; !stop.load(); ++i) {
          Result<void> r;
          if (p == 0 && i % 2 == 1) {
            r = pool->run_on_worker(static_cast<std::uint32_t>(i % 5), TrackedItem(ledger));
          } else if (p == 1) {
            std::vector<WorkItem> batch;
            for (int k = 0; k < 8; ++k) batch.emplace_back(TrackedItem(ledger));
            r = pool->run_batch(descriptors_, {}, batch);
          } else {
            std::vector<std::string_view> selector;
            if (i % 2 == 1) selector = {"g1"};
            r = run(*pool, selector, TrackedItem(ledger));
          }
          if (!r) {
            EXPECT_EQ(r.error().message(), "the thread pool is not in a suitable state");
            ++refused;
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    pool->shutdown();
    const std::uint64_t ran_at_shutdown = ledger.ran.load();
    EXPECT_FALSE(run(*pool, {}, TrackedItem(ledger)).has_value());
    std::this_thread::sleep_for(5ms);  // producers offer to the shut pool a while
    stop = true;
    for (auto& t : producers) t.join();
    EXPECT_GT(refused.load(), 0u);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ledger.ran.load(), ran_at_shutdown);
    pool.reset();
    EXPECT_EQ(ledger.ran_twice.load(), 0u);
    EXPECT_EQ(ledger.ran.load() + ledger.dropped.load(), ledger.created.load());
  }
}

// A queue holds more than its fixed ring: with its only worker held up, thousands of items
// offered one by one and in batches (most of them spilling past the ring) all run once, in the
// order offered; the same backlog is dropped unrun when the pool shuts down.
TEST_F(ThreadPoolTest, ABacklogLargerThanTheRingRunsInOrderOrIsDropped) {
  for (const bool shut_down : {false, true}) {
    SCOPED_TRACE(shut_down);
    auto pool = make_pool({{1, false}});
    Gate gate;
    std::atomic<bool> holding{false};
    ASSERT_TRUE(run(*pool, {}, [&]() -> Result<void> {
                  holding = true;
                  gate.wait();
                  return {};
                }).has_value());
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    std::mutex mu;
    std::vector<int> order;
    ItemLedger ledger;
    int next = 0;
    auto item = [&](int n) {
      return [&, n, t = std::make_shared<TrackedItem>(ledger)]() -> Result<void> {
        std::lock_guard lock(mu);
        order.push_back(n);
        return (*t)();
      };
    };
    for (int i = 0; i < 700; ++i) ASSERT_TRUE(run(*pool, {}, item(next++)).has_value());
    std::vector<WorkItem> batch;
    for (int i = 0; i < 900; ++i) batch.emplace_back(item(next++));
    ASSERT_TRUE(pool->run_batch(descriptors_, {}, batch).has_value());
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(run(*pool, {}, item(next++)).has_value());
    if (shut_down) {
      std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate.open();
      });
      pool.reset();
      opener.join();
      EXPECT_EQ(ledger.ran.load(), 0u);
      EXPECT_EQ(ledger.dropped.load(), static_cast<std::uint64_t>(next));
      continue;
    }
    gate.open();
    ASSERT_TRUE(eventually([&] { return ledger.ran.load() == static_cast<std::uint64_t>(next); }))
        << ledger.ran.load();
    std::vector<int> expected(static_cast<std::size_t>(next));
    for (int i = 0; i < next; ++i) expected[static_cast<std::size_t>(i)] = i;
    std::lock_guard lock(mu);
    EXPECT_EQ(order, expected);
  }
}

// Items offered to a pool whose workers have gone to sleep are picked up at once, never after a
// sleep's timeout: single items from one producer at irregular intervals (so that some arrive
// just as workers settle down), then bursts from several producers into a quiet pool.
TEST_F(ThreadPoolTest, AnIdlePoolWakesForSingleItemsAndBursts) {
  auto pool = make_pool({{4, false}});
  std::mt19937 rng(11);
  const auto limit = kWorkerParkTimeout / 2;
  std::chrono::nanoseconds slowest{0};
  for (int i = 0; i < 400; ++i) {
    std::atomic<bool> done{false};
    const auto t0 = Clock::now();
    ASSERT_TRUE(run(*pool, {}, [&]() -> Result<void> {
                  done = true;
                  return {};
                }).has_value());
    while (!done.load() && Clock::now() - t0 < 2 * kWorkerParkTimeout) std::this_thread::yield();
    slowest = std::max(slowest, Clock::now() - t0);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (i % 50 == 0 ? 20000 : 200)));
  }
  EXPECT_LT(slowest, limit) << "a single item waited for a sleeping worker's timeout";

  for (int burst = 0; burst < 5; ++burst) {
    std::this_thread::sleep_for(30ms);  // every worker asleep
    std::atomic<int> ran{0};
    constexpr int kPerProducer = 500;
    const auto t0 = Clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) {
          ASSERT_TRUE(run(*pool, {}, [&]() -> Result<void> {
                        ++ran;
                        return {};
                      }).has_value());
        }
      });
    }
    for (auto& t : producers) t.join();
    while (ran.load() < 3 * kPerProducer && Clock::now() - t0 < 2 * kWorkerParkTimeout) {
      std::this_thread::yield();
    }
    EXPECT_EQ(ran.load(), 3 * kPerProducer) << burst;
    EXPECT_LT(Clock::now() - t0, limit) << burst;
  }
}

}  // namespace
}  // namespace oskel::runtime
