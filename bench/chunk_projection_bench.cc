// The chunk row projection over long runs: rows delivered per second to a counting consumer
// (the `count` reducer's consumer, which evaluates its argument on every row), for one to four
// projected columns whose runs end on different rows. Beside it, in the same run, the memcpy
// bandwidth of the core: the ceiling of any per-row work that touches memory.
//
// Run pinned to one core, interleaved:
//   taskset -c 2 build/release/bench/chunk_projection_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "oskel/columns/project/chunk_row_consumers.h"
#include "oskel/columns/read/chunk/chunk_reader.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"

namespace {

using namespace oskel;
using namespace oskel::columns;
using value::Value;

constexpr std::uint64_t kRows = 64ull << 20;

// Runs of `run_len` rows each with a new decimal value, covering [0, rows).
class LongRuns final : public RunSource {
 public:
  LongRuns(std::uint64_t rows, std::uint64_t run_len) : rows_(rows), run_len_(run_len) {}
  Result<bool> fill(ValueChunk& chunk) override {
    while (next_ < rows_ && chunk.has_capacity()) {
      std::uint64_t n = std::min(run_len_, rows_ - next_);
      chunk.push(next_, n, Value::decimal(value::Decimal::from_u64(next_)));
      next_ += n;
    }
    return next_ == rows_;
  }

 private:
  std::uint64_t rows_, run_len_, next_ = 0;
};

struct FirstColumn {
  Value evaluate(std::span<const Value> row) const { return row[0].view(); }
};

// Counts the rows it is handed: the projection's own cost per row.
struct RowCounter {
  std::uint64_t rows = 0;
  Result<RowAnswer> consume(std::span<const Value>) {
    ++rows;
    return RowAnswer::Continue;
  }
};

template <bool kCountConsumer>
void BM_ChunkProjection(benchmark::State& state) {
  const std::size_t width = static_cast<std::size_t>(state.range(0));
  const std::uint64_t run_len = static_cast<std::uint64_t>(state.range(1));
  auto runtime = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskDescriptor descriptor;
  runtime::TaskExecutionContext task(runtime, descriptor);
  std::vector<std::size_t> columns(width);
  RowMask mask = RowMask::all(kRows);
  std::uint64_t total = 0;
  for (auto _ : state) {
    FirstColumn arg;
    value::CountAccumulator counted;
    CountConsumer<FirstColumn> count_consumer(arg, counted, task);
    RowCounter counter;
    auto& consumer = [&]() -> auto& {
      if constexpr (kCountConsumer)
        return count_consumer;
      else
        return counter;
    }
    ();
    std::size_t k = 0;
    auto evaluate = [&](const std::size_t&, const RowMask&) -> Result<BoxedRunSource> {
      // Column k's runs are a little longer than the last one's, so groups split often.
      return BoxedRunSource(std::make_unique<LongRuns>(kRows, run_len + 7 * k++));
    };
    auto result =
        read_chunk_rows(task, std::span<const std::size_t>(columns), mask, consumer, evaluate);
    const std::uint64_t count = kCountConsumer ? counted.count : counter.rows;
    if (!result || count != kRows) state.SkipWithError("wrong row count");
    total += count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
void BM_ChunkProjectionCount(benchmark::State& state) { BM_ChunkProjection<true>(state); }
void BM_ChunkProjectionRows(benchmark::State& state) { BM_ChunkProjection<false>(state); }
BENCHMARK(BM_ChunkProjectionCount)
    ->Args({1, 4096})
    ->Args({2, 4096})
    ->Args({4, 4096})
    ->Args({2, 256})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkProjectionRows)->Args({2, 4096})->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const std::size_t bytes = 256u << 20;
  std::vector<char> from(bytes, 1), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
