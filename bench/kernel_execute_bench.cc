// Kernel execution cost against the size of the model.
//
// One execution adds one ingest buffer (its `CreateStreamBuf`, its `AppendIngestBuf` and the new
// largest ordering number): one metadata batch of two puts, the next model and the next
// write-state map built beside the published ones, both published. The model around it holds
// 1,000, 10,000 or 100,000 ingest buffers and as many write states; the model and the map share
// structure between generations, so the cost should not grow with them. A second run executes
// only an append to an existing buffer (no metadata, only the write-state map) to show the map's
// part alone. Syncs per execution are counted at the platform seam.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/operations/operations.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/platform/fault.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;
namespace fs = std::filesystem;

constexpr u128 kTick = 10;

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "oskel-execute-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

IngestBufModel buffer(const fs::path& dir, std::uint64_t n) {
  IngestBufModel b;
  b.file_id = FileId::from_u128(n + 1);
  b.path = dir / ("s." + std::to_string(n) + ".tick");
  b.tick_range = {static_cast<u128>(n) * kTick, kTick};
  b.schema = Schema::Stream;
  return b;
}

struct Store {
  fs::path dir = temp_dir();
  std::shared_ptr<Kernel> kernel;
  explicit Store(std::uint64_t files) {
    MetadataFiles names(dir, "s", "metadata", 1);
    const fs::path first = names.next_path();
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, names);
    if (!md) std::abort();
    KernelModel model{StreamModel(TickInterval(kTick)), SeriesModel(TickInterval(kTick)), DocsModel()};
    WriteStates states;
    for (std::uint64_t n = 0; n < files; ++n) {
      IngestBufModel b = buffer(dir, n);
      states.insert_or_assign(b.file_id, IngestBufWriteState{IngestBufCommit(4096), nullptr});
      model.stream.add_ingest_buf(std::move(b));
    }
    kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(),
                            std::make_shared<LiveSet>(), std::move(model), std::move(states));
  }
  ~Store() {
    kernel.reset();
    fs::remove_all(dir);
  }
};

void BM_ExecuteAddOneIngestBuf(benchmark::State& state) {
  const auto files = static_cast<std::uint64_t>(state.range(0));
  Store s(files);
  auto w = s.kernel->begin_write();
  if (!w) std::abort();
  platform::ScopedFault count(platform::FaultOp::kSync, std::numeric_limits<std::uint32_t>::max(),
                              5);
  const auto syncs0 = platform::armed_call_count(platform::FaultOp::kSync);
  std::uint64_t n = files;
  for (auto _ : state) {
    Operations ops;
    IngestBufModel b = buffer(s.dir, n);
    ops.add_create_stream_buf(b);
    ops.add_append_ingest_buf(std::move(b), {IngestBufCommit(512), nullptr});
    ops.set_max_ingest_buf_ordering(n);
    if (!s.kernel->execute(std::move(ops))) std::abort();
    ++n;
  }
  const std::uint64_t execs = n - files;
  state.counters["syncs_per_exec"] =
      execs ? static_cast<double>(platform::armed_call_count(platform::FaultOp::kSync) - syncs0) /
                  static_cast<double>(execs)
            : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(execs));
  w->complete();
}

void BM_ExecuteAppendOnly(benchmark::State& state) {
  const auto files = static_cast<std::uint64_t>(state.range(0));
  Store s(files);
  auto w = s.kernel->begin_write();
  if (!w) std::abort();
  const IngestBufModel last = buffer(s.dir, files - 1);
  std::uint64_t length = 4096;
  for (auto _ : state) {
    Operations ops;
    ops.add_append_ingest_buf(last, {IngestBufCommit(++length), nullptr});
    if (!s.kernel->execute(std::move(ops))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  w->complete();
}

BENCHMARK(BM_ExecuteAddOneIngestBuf)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecuteAppendOnly)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
