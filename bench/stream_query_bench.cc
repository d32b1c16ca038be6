// `select count(*) from stream` over a store of about a million events in 64 ticks (one
// partition each), with 1, 2, 4, 8 and 15 workers reading the partitions: the partitioned read's
// speed-up over the managed thread pool. The store is written once (outside the timing) and
// opened anew for each worker count. Each case reports `speed_up`, its time against the latest
// one-worker time of the same run. The cases use several threads, so they are not pinned to a
// core; on a shared machine run the repetitions interleaved and read the minimum:
//
//   build/release/bench/stream_query_bench --benchmark_repetitions=5 \
//       --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "oskel/bytes/store/writer/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/json/write.h"

namespace {

using namespace oskel;
namespace fs = std::filesystem;

constexpr int kTicks = 64;
constexpr int kPerTick = 16'384;  // 1,048,576 events
constexpr std::uint64_t kTick = 300'000'000;

struct Count final : value::RowSink {
  Result<value::RowAnswer> take_values(std::span<const value::Value> row) override {
    rows += 1;
    if (row.size() == 1) text = value::write_json_string(row[0]);
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> take_frame(value::DataFrameRow) override { return value::RowAnswer::Stop; }
  std::uint64_t rows = 0;
  std::string text;
};

// The mean time per query of the latest one-worker case, in seconds.
double g_one_worker_seconds = 0;

const fs::path& store_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "oskel-stream-query-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// The vertexes of a nested plan level run only on the threads of their scheduling class, and a
// class has one thread per job slot: `workers` threads read the partitions when the store has
// that many slots. So: `workers` slots, two classes of `workers` threads and no general threads
// (the serial level that sums the partial counts takes one thread of the other class).
assembly::StoreNamespaceOptions options(std::uint64_t workers) {
  assembly::StoreNamespaceOptions o;
  o.worker_threads = 2 * workers;
  o.max_active_jobs = workers;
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

// Runs the count once: an empty text, or what went wrong.
std::string count_once(const runtime::NamespaceHandle& store) {
  auto query =
      query::begin_query(store, "select count(*) from stream", runtime::CancellationToken());
  if (!query) return query.error().message();
  Count sink;
  for (;;) {
    auto step = query->step(sink);
    if (!step) return step.error().message();
    if (*step == value::StreamStep::Finished) break;
  }
  if (sink.rows != 1 || sink.text != std::to_string(kTicks * kPerTick)) return "the count is wrong";
  return {};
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
  // The first query after the store opens also opens (and scans) each tick's ingest buffer; the
  // timed queries find them open.
  if (std::string failed = count_once(*store); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (std::string failed = count_once(*store); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kTicks * kPerTick);
  if (state.iterations() > 0) {
    // The timed loop is over; the clock may be read.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const double seconds = took.count() / static_cast<double>(state.iterations());
    if (state.range(0) == 1) g_one_worker_seconds = seconds;
    if (g_one_worker_seconds > 0) state.counters["speed_up"] = g_one_worker_seconds / seconds;
  }
  assembly::StoreNamespace::close(*store);
}
BENCHMARK(BM_CountStream)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) {
      return *std::min_element(v.begin(), v.end());
    });

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(store_dir(), ec);
  return 0;
}
