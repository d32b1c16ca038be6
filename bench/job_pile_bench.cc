// Job pile dispatch: one producer submits single-vertex jobs while 1 or several scheduler threads
// take them (parking in the pile when it has nothing), and waits until every job of the round
// was handed out. Reports jobs per second. The schedulers are either plain threads that park at
// once, or the managed thread pool's workers (2 per pile slot), which look for work a little
// longer before they sleep. Beside it, in the same run, the cost of one
// uncontended lock and unlock of a mutex: the floor of any `submit` or `schedule`, each of which
// takes the pile's lock once; and the managed pool's own `submit` of plain work by requirements.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oskel/queries/exec/job_pile.h"
#include "oskel/queries/exec/managed_thread_pool.h"
#include "oskel/runtime/channel/parker.h"

namespace oskel::queries {
namespace {

constexpr std::int64_t kJobsPerRound = 4096;

void BM_UncontendedLock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UncontendedLock);

void BM_JobPileDispatch(benchmark::State& state) {
  const int schedulers = static_cast<int>(state.range(0));
  JobPile pile(5, QueueTimeout{3600, 0});
  const auto task = runtime::RuntimeExecutionContext::standalone();
  const TextSet tags{"local", "v2"};
  std::atomic<std::int64_t> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::shared_ptr<runtime::Parker>> parkers(schedulers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < schedulers; ++s) {
    threads.emplace_back([&, s] {
      const auto parker = runtime::current_parker();
      parkers[s] = parker;
      runtime::Waker waker(parker.get(), [parker] { parker->unpark(); });
      ready.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        if (pile.schedule(tags, FileSet::all_files(), static_cast<std::uint64_t>(s), waker)) {
          taken.fetch_add(1, std::memory_order_relaxed);
        } else {
          parker->park_timeout(std::chrono::milliseconds(100));
        }
      }
    });
  }
  while (ready.load() < schedulers) std::this_thread::yield();
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kJobsPerRound; ++i) {
      Job job(task);
      VertexData v;
      v.requirements = {"v2"};
      job.add_vertex(std::move(v));
      pile.submit(std::move(job));
    }
    expected += kJobsPerRound;
    while (taken.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  stop = true;
  for (auto& p : parkers) p->unpark();
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(state.iterations() * kJobsPerRound);
}
BENCHMARK(BM_JobPileDispatch)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

void BM_ManagedPoolDispatch(benchmark::State& state) {
  // Two scheduling classes of `slots` threads each, no third group.
  const auto slots = static_cast<std::uint64_t>(state.range(0));
  JobPile pile(slots, QueueTimeout{3600, 0});
  std::atomic<std::int64_t> ran{0};
  auto pool = ManagedThreadPool::create({1, false}, pile, 1, [&](WorkItem) -> Result<void> {
    ran.fetch_add(1, std::memory_order_relaxed);
    return {};
  });
  const auto task = runtime::RuntimeExecutionContext::standalone();
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kJobsPerRound; ++i) {
      Job job(task);
      VertexData v;
      v.requirements = {"v2"};
      job.add_vertex(std::move(v));
      pile.submit(std::move(job));
    }
    expected += kJobsPerRound;
    while (ran.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.counters["threads"] = static_cast<double>((*pool)->thread_count());
  state.SetItemsProcessed(state.iterations() * kJobsPerRound);
}
BENCHMARK(BM_ManagedPoolDispatch)->Arg(1)->Arg(4)->UseRealTime();

// A follower's start of a received vertex: work submitted to the managed pool by a requirement
// list (the vertex's, "remote" taken out), as the cluster side does through the "run"
// operations. The items do nothing; the producer waits for each round to have run.
void BM_ManagedPoolSubmit(benchmark::State& state) {
  JobPile pile(5, QueueTimeout{3600, 0});
  auto pool = ManagedThreadPool::create({2, false}, pile, 1, nullptr);
  const std::unique_ptr<runtime::RunManagedWorkOperations> run = (*pool)->run();
  const std::vector<std::string> required{"sched_class_1", "v2"};
  std::atomic<std::int64_t> ran{0};
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kJobsPerRound; ++i) {
      (void)run->submit(required, [&ran]() -> Result<void> {
        ran.fetch_add(1, std::memory_order_relaxed);
        return {};
      });
    }
    expected += kJobsPerRound;
    while (ran.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kJobsPerRound);
}
BENCHMARK(BM_ManagedPoolSubmit)->UseRealTime();

}  // namespace
}  // namespace oskel::queries

BENCHMARK_MAIN();
