// Counted allocation against the plain heap, and the fast path of the per-row budget check.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "oskel/runtime/alloc.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"

namespace {

// operator new/delete of this program are the counting ones.
void BM_CountedNewDelete(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = ::operator new(size);
    benchmark::DoNotOptimize(p);
    ::operator delete(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountedNewDelete)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

void BM_PlainMallocFree(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainMallocFree)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

void BM_CountingAllocatorAllocDealloc(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = oskel::runtime::CountingAllocator::alloc(size, 8);
    benchmark::DoNotOptimize(p);
    oskel::runtime::CountingAllocator::dealloc(p, size, 8);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountingAllocatorAllocDealloc)->Arg(64);

// The common path: one increment and one compare (full checks every 13001 calls once the
// interval has grown).
void BM_CheckBudget(benchmark::State& state) {
  auto ctx = oskel::runtime::RuntimeExecutionContext::standalone();
  oskel::runtime::TaskExecutionContext task(ctx, oskel::runtime::TaskDescriptor{});
  for (int i = 0; i < 1'000'000; ++i) (void)task.check_budget();  // grow the interval
  for (auto _ : state) {
    auto r = task.check_budget();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckBudget);

// The full check (every call), for comparison.
void BM_CheckBudgetFull(benchmark::State& state) {
  oskel::runtime::RuntimeContextOptions o;
  o.max_check_interval = 0;
  auto ctx = oskel::runtime::RuntimeExecutionContext::standalone(o);
  oskel::runtime::TaskExecutionContext task(ctx, oskel::runtime::TaskDescriptor{});
  for (auto _ : state) {
    auto r = task.check_budget();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckBudgetFull);

// What the check adds to a row loop: the same summing loop with and without a check per row.
void row_loop(benchmark::State& state, bool check) {
  std::vector<std::uint64_t> rows(4096);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i * 2654435761u;
  auto ctx = oskel::runtime::RuntimeExecutionContext::standalone();
  oskel::runtime::TaskExecutionContext task(ctx, oskel::runtime::TaskDescriptor{});
  for (int i = 0; i < 1'000'000; ++i) (void)task.check_budget();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t v : rows) {
      if (check && !task.check_budget()) break;
      sum += v ^ (sum >> 3);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
void BM_RowLoopWithoutCheck(benchmark::State& state) { row_loop(state, false); }
void BM_RowLoopWithCheck(benchmark::State& state) { row_loop(state, true); }
BENCHMARK(BM_RowLoopWithoutCheck);
BENCHMARK(BM_RowLoopWithCheck);

}  // namespace

BENCHMARK_MAIN();
