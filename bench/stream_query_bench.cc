// `select count(*) from stream` over a store of about a million events in 64 ticks (one
// partition each), with 1 and with 15 managed worker threads: the partitioned read's speed-up
// over the managed thread pool. The store is written once (outside the timing) and opened anew
// for each worker count.
//
//   build/release/bench/stream_query_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "oskel/bytes/store/writer/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"

namespace {

using namespace oskel;
namespace fs = std::filesystem;

constexpr int kTicks = 64;
constexpr int kPerTick = 16'384;  // 1,048,576 events
constexpr std::uint64_t kTick = 300'000'000;

struct Count final : value::RowSink {
  Result<value::RowAnswer> take_values(std::span<const value::Value> row) override {
    rows += 1;
    (void)row;
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> take_frame(value::DataFrameRow) override { return value::RowAnswer::Stop; }
  std::uint64_t rows = 0;
};

const fs::path& store_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "oskel-stream-query-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

assembly::StoreNamespaceOptions options(std::uint64_t workers) {
  assembly::StoreNamespaceOptions o;
  o.worker_threads = workers;
  o.max_active_jobs = 2;
  o.store_path = store_dir() / "s.oskel";
  return o;
}

bool write_store() {
  static bool written = false;
  if (written) return true;
  auto store = assembly::StoreNamespace::open(options(1));
  if (!store) return false;
  auto id = (*store)->resolve_name("stream");
  if (!id) return false;
  std::string text;
  for (int t = 0; t < kTicks; ++t) {
    auto taken = (*store)->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
    if (!taken) return false;
    auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
    runtime::WriteTransaction txn;
    for (int i = 0; i < kPerTick; ++i) {
      text = "{\"n\":" + std::to_string(t * kPerTick + i) + ",\"level\":\"info\",\"msg\":\"event " +
             std::to_string(i % 97) + "\"}";
      if (!w.write_validating(txn, text, make_u128((t + 1) * kTick, 0))) return false;
    }
    if (!txn.commit_enlistments()) return false;
  }
  assembly::StoreNamespace::close(*store);
  written = true;
  return true;
}

void BM_CountStream(benchmark::State& state) {
  if (!write_store()) {
    state.SkipWithError("the store could not be written");
    return;
  }
  auto store = assembly::StoreNamespace::open(options(static_cast<std::uint64_t>(state.range(0))));
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto query = query::begin_query(*store, "select count(*) from stream", runtime::CancellationToken());
    if (!query) {
      state.SkipWithError(query.error().message().c_str());
      break;
    }
    Count sink;
    for (;;) {
      auto step = query->step(sink);
      if (!step) {
        state.SkipWithError(step.error().message().c_str());
        break;
      }
      if (*step == value::StreamStep::Finished) break;
    }
    if (sink.rows != 1) {
      state.SkipWithError("count gave no row");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTicks * kPerTick);
  assembly::StoreNamespace::close(*store);
}
BENCHMARK(BM_CountStream)->Arg(1)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(store_dir(), ec);
  return 0;
}
