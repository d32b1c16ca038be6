// `select count(*) from stream` over a store of about a million events in 64 or 256 ticks (one
// partition each), with 1, 2, 4, 8 and 15 workers reading the partitions: the partitioned read's
// speed-up over the managed thread pool. The store is written once (outside the timing) and
// opened anew for each worker count. Each case reports `speed_up`, its time against the latest
// one-worker time of the same run and tick count. With 64 partitions over 15 workers the
// slowest worker reads 5 of them, so 64 / 5 = 12.8 bounds the speed-up; with 256, 256 / 18. The cases use several threads, so they are not pinned to a
// core; on a shared machine run the repetitions interleaved and read the minimum:
//
//   build/release/bench/stream_query_bench --benchmark_repetitions=5 \
//       --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/json/write.h"

namespace {

using namespace oskel;
namespace fs = std::filesystem;

constexpr int kEvents = 1 << 20;  // 1,048,576 events, in 64 or 256 ticks
constexpr std::uint64_t kTick = 300'000'000;

struct Count final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    rows += 1;
    if (row.size() == 1) text = value::write_json_string(row[0]);
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Stop;
  }
  std::uint64_t rows = 0;
  std::string text;
};

// The mean time per query of the latest one-worker case, in seconds, by tick count.
std::map<int, double> g_one_worker_seconds;  // by tick count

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
assembly::StoreNamespaceOptions options(int ticks, std::uint64_t workers) {
  assembly::StoreNamespaceOptions o;
  o.worker_threads = 2 * workers;
  o.max_active_jobs = workers;
  o.store_path = store_dir() / ("s" + std::to_string(ticks) + ".oskel");
  return o;
}

bool write_store(int ticks) {
  static std::vector<int> written;
  if (std::find(written.begin(), written.end(), ticks) != written.end()) return true;
  const int per_tick = kEvents / ticks;
  auto store = assembly::StoreNamespace::open(options(ticks, 1));
  if (!store) return false;
  auto id = (*store)->resolve_name("stream");
  if (!id) return false;
  std::string text;
  for (int t = 0; t < ticks; ++t) {
    auto taken = (*store)->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
    if (!taken) return false;
    auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
    runtime::WriteTransaction txn;
    for (int i = 0; i < per_tick; ++i) {
      text = "{\"n\":" + std::to_string(t * per_tick + i) + ",\"level\":\"info\",\"msg\":\"event " +
             std::to_string(i % 97) + "\"}";
      if (!w.write_validating(txn, text, make_u128((t + 1) * kTick, 0))) return false;
    }
    if (!txn.commit_enlistments()) return false;
  }
  assembly::StoreNamespace::close(*store);
  written.push_back(ticks);
  return true;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the count once: an empty text, or what went wrong.
std::string count_once(const runtime::NamespaceHandle& store) {
  auto query =
      query::begin_query(store, "select count(*) from stream", runtime::CancellationToken());
  if (!query) return query.error().message();
  Count sink;
  for (;;) {
    auto step = query->run_step(sink);
    if (!step) return step.error().message();
    if (*step == value::StreamStep::Finished) break;
  }
  if (sink.rows != 1 || sink.text != std::to_string(kEvents)) return "the count is wrong";
  return {};
}

void BM_CountStream(benchmark::State& state) {
  const auto ticks = static_cast<int>(state.range(0));
  const auto workers = static_cast<std::uint64_t>(state.range(1));
  if (!write_store(ticks)) {
    state.SkipWithError("the store could not be written");
    return;
  }
  auto store = assembly::StoreNamespace::open(options(ticks, workers));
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
  const double cpu_started = process_cpu_seconds();
  for (auto _ : state) {
    if (std::string failed = count_once(*store); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  if (state.iterations() > 0) {
    // The timed loop is over; the clock may be read.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const double seconds = took.count() / static_cast<double>(state.iterations());
    double& one_worker = g_one_worker_seconds[ticks];
    if (workers == 1) one_worker = seconds;
    if (one_worker > 0) state.counters["speed_up"] = one_worker / seconds;
    // Processor time of the whole process per query, every thread together: beside the wall
    // time it shows whether more workers cost more processor time per query.
    state.counters["cpu_ms"] =
        (process_cpu_seconds() - cpu_started) * 1000 / static_cast<double>(state.iterations());
  }
  assembly::StoreNamespace::close(*store);
}
BENCHMARK(BM_CountStream)
    ->ArgNames({"ticks", "workers"})
    ->ArgsProduct({{64, 256}, {1, 2, 4, 8, 15}})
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
