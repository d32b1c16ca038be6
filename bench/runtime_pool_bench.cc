// Worker pool dispatch: one producer offers small items to a pool of 1, 4 or 15 workers in one
// group and waits until all have run, either one `run` call per item or `run_batch` calls of
// kBatch items. Two kinds of item: empty ones (what the dispatch itself costs) and ones doing
// about 1 µs of arithmetic (how well the workers share the work). Reports items per second.
//
// The ceiling for the 1 µs items: the same number of them run by as many plain threads, each
// taking an equal share without any pool (what the machine gives at that moment; on a machine
// shared with other work it is well below the number of threads).
//
// Items count their runs on per-thread cells, so that the count itself is not a shared line the
// workers fight over.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "oskel/runtime/thread_pool.h"

namespace oskel::runtime {
namespace {

constexpr std::int64_t kItemsPerRound = 1 << 16;
constexpr std::int64_t kBatch = 256;

struct alignas(64) DoneCell {
  std::atomic<std::int64_t> n{0};
};
constexpr std::size_t kCells = 256;
std::array<DoneCell, kCells> g_done;
std::atomic<std::size_t> g_next_cell{0};

DoneCell& own_cell() {
  thread_local DoneCell& cell = g_done[g_next_cell.fetch_add(1) % kCells];
  return cell;
}

std::int64_t done_total() {
  std::int64_t sum = 0;
  for (const auto& c : g_done) sum += c.n.load(std::memory_order_relaxed);
  return sum;
}

// A dependent chain of shifts and xors the compiler cannot fold.
std::uint64_t spin(std::uint64_t rounds) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    benchmark::DoNotOptimize(x);
  }
  return x;
}

// Rounds of `spin` that take about 1 µs on this machine, measured once.
std::uint64_t rounds_per_microsecond() {
  static const std::uint64_t rounds = [] {
    // Many short probes, the fastest counts: a probe the scheduler interrupted does not.
    constexpr std::uint64_t kProbe = 200'000;
    std::uint64_t best = UINT64_MAX;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(spin(kProbe));
      const auto ns =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count());
      if (ns < best) best = ns;
    }
    return kProbe * 1000 / (best == 0 ? 1 : best);
  }();
  return rounds;
}

WorkItem make_item(std::uint64_t rounds) {
  return [rounds]() -> Result<void> {
    if (rounds != 0) benchmark::DoNotOptimize(spin(rounds));
    own_cell().n.fetch_add(1, std::memory_order_relaxed);
    return {};
  };
}

void dispatch(benchmark::State& state, bool work, bool batch) {
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  const std::uint64_t rounds = work ? rounds_per_microsecond() : 0;
  ThreadPoolBuilder b;
  const std::uint32_t id = b.add_group(threads, false);
  auto pool = ThreadPool::spawn(std::move(b));
  const std::vector<GroupDescriptor> groups = {GroupDescriptor{id, {"work"}}};
  std::vector<WorkItem> items(static_cast<std::size_t>(kBatch));
  for (auto _ : state) {
    const std::int64_t target = done_total() + kItemsPerRound;
    if (batch) {
      for (std::int64_t i = 0; i < kItemsPerRound; i += kBatch) {
        for (auto& item : items) item = make_item(rounds);
        (void)pool->run_batch(groups, {}, items);
      }
    } else {
      for (std::int64_t i = 0; i < kItemsPerRound; ++i) {
        (void)pool->run(groups, {}, make_item(rounds));
      }
    }
    while (done_total() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kItemsPerRound);
  if (work) state.counters["spin_rounds_per_us"] = static_cast<double>(rounds);
}

void BM_PlainThreadsWork1us(benchmark::State& state) {
  const auto threads = static_cast<std::int64_t>(state.range(0));
  const std::uint64_t rounds = rounds_per_microsecond();
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (std::int64_t t = 0; t < threads; ++t) {
      pool.emplace_back(
          [rounds, share = kItemsPerRound / threads + (t < kItemsPerRound % threads)] {
            for (std::int64_t i = 0; i < share; ++i) benchmark::DoNotOptimize(spin(rounds));
          });
    }
    for (auto& t : pool) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kItemsPerRound);
}

void BM_PoolDispatchEmpty(benchmark::State& state) { dispatch(state, false, false); }
void BM_PoolDispatchWork1us(benchmark::State& state) { dispatch(state, true, false); }
void BM_PoolBatchDispatchEmpty(benchmark::State& state) { dispatch(state, false, true); }
void BM_PoolBatchDispatchWork1us(benchmark::State& state) { dispatch(state, true, true); }

#define POOL_SIZES \
  ArgName("workers")->Arg(1)->Arg(4)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_PoolDispatchEmpty)->POOL_SIZES;
BENCHMARK(BM_PoolDispatchWork1us)->POOL_SIZES;
BENCHMARK(BM_PoolBatchDispatchEmpty)->POOL_SIZES;
BENCHMARK(BM_PoolBatchDispatchWork1us)->POOL_SIZES;
BENCHMARK(BM_PlainThreadsWork1us)->POOL_SIZES;

}  // namespace
}  // namespace oskel::runtime

BENCHMARK_MAIN();
