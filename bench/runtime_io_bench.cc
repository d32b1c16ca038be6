// Channel transfer of small items through one and through four senders, and worker pool
// dispatch of empty work items. Both report items per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "oskel/runtime/cancellation_token.h"
#include "oskel/runtime/channel/primitive.h"
#include "oskel/runtime/thread_pool.h"

namespace oskel::runtime {
namespace {

constexpr std::int64_t kItemsPerRound = 1 << 20;

// One round: `senders` threads send kItemsPerRound small items in total through a channel of
// batch capacity `capacity`; the benchmark thread receives them all.
void BM_ChannelTransfer(benchmark::State& state) {
  const auto senders = static_cast<std::uint32_t>(state.range(0));
  const auto capacity = static_cast<std::size_t>(state.range(1));
  const std::int64_t per_sender = kItemsPerRound / senders;
  for (auto _ : state) {
    auto ch = PrimitiveChannel<std::uint64_t>::create(capacity, senders, 1, CancellationToken());
    auto r = *ch.take_receiver();
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < senders; ++i) {
      threads.emplace_back([s = *ch.take_sender(i), per_sender]() mutable {
        for (std::int64_t k = 0; k < per_sender; ++k) {
          if (!s.send(static_cast<std::uint64_t>(k), 8)) return;
        }
        (void)s.complete();
      });
    }
    std::uint64_t sum = 0;
    std::int64_t n = 0;
    for (;;) {
      auto next = r.receive();
      if (!next || !*next) break;
      sum += **next;
      ++n;
    }
    for (auto& t : threads) t.join();
    if (n != per_sender * senders) state.SkipWithError("items lost");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * per_sender * senders);
}
BENCHMARK(BM_ChannelTransfer)
    ->ArgNames({"senders", "capacity"})
    ->Args({1, 1000})
    ->Args({4, 1000})
    ->Args({1, 64})
    ->Args({4, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One producer offers kItemsPerRound / 16 empty items to a pool of `threads` workers in one
// group and waits until all have run.
void BM_PoolDispatch(benchmark::State& state) {
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  constexpr std::int64_t kItems = kItemsPerRound / 16;
  ThreadPoolBuilder b;
  const std::uint32_t id = b.add_group(threads, false);
  auto pool = ThreadPool::spawn(std::move(b));
  const std::vector<GroupDescriptor> groups = {GroupDescriptor{id, {"work"}}};
  std::atomic<std::int64_t> done{0};
  for (auto _ : state) {
    done.store(0, std::memory_order_relaxed);
    for (std::int64_t i = 0; i < kItems; ++i) {
      (void)pool->run(groups, {}, [&done]() -> Result<void> {
        done.fetch_add(1, std::memory_order_relaxed);
        return {};
      });
    }
    while (done.load(std::memory_order_relaxed) < kItems) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_PoolDispatch)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oskel::runtime

BENCHMARK_MAIN();
