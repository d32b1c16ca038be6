// The metric series dimension search, each figure beside its peer in the same run:
//
//   scan     the record scan over 1M metric series records: each record scanned into the node
//            tape on the block path and on the byte path, its "@d" definitions collected by the
//            key observer and its leaf paths gathered, beside a well-known vectorised JSON
//            library's on-demand reader visiting every member name of the same records;
//   jobs     `exec sp_kiv_dimension_search('series', null, 1000)` over 64 partitions (ticks of
//            8,000 of the same records in ingest buffers) with 15 worker threads, against the
//            same search on the local path (a store without worker threads); once as a store
//            opens by default (max(5, cores / 3) active jobs, so at most that many partitions
//            are searched at once) and once with the host's setting of 15 active jobs;
//   spans    the same search on the local path over the same records coalesced into column
//            spans, against the records in ingest buffers.
//
// The store figures alternate round by round (--benchmark_repetitions is not needed: three
// rounds are registered); after the run the best round of each side and the ratio are printed.
// MB/s are of 10^6 bytes of the records' JSON text. Pin the scan and span figures to one core;
// the jobs figure needs the cores its workers run on:
//
//   taskset -c 3 build/release/bench/series_search_bench --benchmark_filter='Scan|Spans|Buffers'
//   build/release/bench/series_search_bench --benchmark_filter='Jobs|Local'

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/columns/read/search/dimension_search_buffer.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/json/write.h"

#include "run_statement.h"
#include "series_search_bench_records.h"

namespace {

using namespace oskel;

using Corpus = ::bench::SeriesRecords;

// Records shaped as the metric samples the utility generates (see series_search_bench_records.h).
const Corpus& corpus() {
  static const Corpus c = ::bench::make_series_records(1'000'000);
  return c;
}

// The best seconds per iteration of each figure, for the ratios printed after the run.
std::map<std::string, double>& best() {
  static std::map<std::string, double> b;
  return b;
}
using Clock = std::chrono::steady_clock;
void record_best(const std::string& name, Clock::time_point start, benchmark::State& state) {
  if (state.iterations() == 0) return;
  const double per = std::chrono::duration<double>(Clock::now() - start).count() /
                     static_cast<double>(state.iterations());
  auto [at, fresh] = best().try_emplace(name, per);
  if (!fresh) at->second = std::min(at->second, per);
}

void set_counters(benchmark::State& state, std::size_t bytes = corpus().bytes) {
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6,
      benchmark::Counter::kIsRate);
}

void scan(benchmark::State& state, json::JsonScanPath path) {
  const Corpus& c = corpus();
  const auto start = Clock::now();
  for (auto _ : state) {
    columns::DimensionSearchBuffer buffer;
    for (const std::string& r : c.records) buffer.feed_record(r, path);
    std::vector<std::string> found = buffer.dimension_accessors();
    benchmark::DoNotOptimize(found.data());
    if (found.size() != 4) state.SkipWithError("wrong dimensions");
  }
  record_best(path == json::JsonScanPath::Blocks ? "scan blocks" : "scan bytes", start, state);
  set_counters(state);
}

void BM_DimensionScan_Blocks(benchmark::State& state) { scan(state, json::JsonScanPath::Blocks); }
void BM_DimensionScan_Bytes(benchmark::State& state) { scan(state, json::JsonScanPath::Bytes); }
BENCHMARK(BM_DimensionScan_Blocks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DimensionScan_Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
void BM_DimensionScan_Simdjson(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<simdjson::padded_string> padded;
  padded.reserve(c.records.size());
  for (const std::string& r : c.records) padded.emplace_back(r);
  simdjson::ondemand::parser parser;
  const auto start = Clock::now();
  for (auto _ : state) {
    const std::size_t names = ::bench::visit_member_names(parser, padded);
    benchmark::DoNotOptimize(names);
  }
  record_best("scan simdjson", start, state);
  set_counters(state);
}
BENCHMARK(BM_DimensionScan_Simdjson)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ---- the search procedure over a store ---------------------------------------------------------

namespace fs = std::filesystem;

constexpr std::uint64_t kStoreTick = 300'000'000;  // 30 s in 100 ns units
constexpr std::size_t kPartitions = 64;
constexpr std::size_t kPerPartition = 8'000;
constexpr const char* kSearch = "exec sp_kiv_dimension_search('series', null, 1000)";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "series_search_bench: %s\n", what.c_str());
  std::exit(1);
}

// `active_jobs` 0: the default maximum of active jobs.
runtime::NamespaceHandle open_store(const fs::path& path, std::uint64_t workers,
                                    std::uint64_t active_jobs = 0) {
  assembly::StoreNamespaceOptions o;
  o.worker_threads = workers;
  if (active_jobs != 0) o.max_active_jobs = active_jobs;
  o.store_path = path;
  auto store = assembly::StoreNamespace::open(o);
  if (!store) die("opening the store: " + store.error().message());
  return std::move(*store);
}

struct RowTexts final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    std::string text;
    for (const value::Value& v : row) text += value::write_json_string(v);
    rows.push_back(std::move(text));
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Stop;
  }
  std::vector<std::string> rows;
};

std::vector<std::string> run(const runtime::NamespaceHandle& store, const std::string& text) {
  RowTexts sink;
  if (auto ran = bench::run_statement(store, text, sink); !ran) die(ran.error());
  std::sort(sink.rows.begin(), sink.rows.end());
  return sink.rows;
}

// Two stores of the same records, 8,000 in each of 64 ticks: one with the records in ingest
// buffers, one with them coalesced into column spans. Written once, closed between figures.
struct SearchStores {
  fs::path dir;
  fs::path buffers;
  fs::path spans;
  std::size_t bytes = 0;
  std::vector<std::string> answer;
};

const SearchStores& stores() {
  static const SearchStores s = [] {
    SearchStores out;
    std::string tmpl = (fs::temp_directory_path() / "oskel-search-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("no temporary folder");
    out.dir = tmpl;
    out.buffers = out.dir / "buffers.oskel";
    out.spans = out.dir / "spans.oskel";
    const Corpus& c = corpus();
    for (const fs::path& path : {out.buffers, out.spans}) {
      runtime::NamespaceHandle store = open_store(path, 2);
      {
        auto id = store->resolve_name("series");
        if (!id) die("no series");
        auto taken = store->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
        if (!taken) die("no writer: " + taken.error().message());
        auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
        for (std::size_t tick = 0; tick < kPartitions; ++tick) {
          for (std::size_t from = 0; from < kPerPartition; from += 1000) {
            runtime::WriteTransaction txn;
            for (std::size_t i = from; i < from + 1000; ++i) {
              const std::string& r = c.records[tick * kPerPartition + i];
              auto written =
                  w.write_validating(txn, r, make_u128((tick + 1) * kStoreTick + i * 10, 0));
              if (!written) die("write: " + written.error().message());
            }
            if (auto done = txn.commit_enlistments(); !done) die("commit: " + done.error().message());
          }
        }
      }
      if (path == out.spans) run(store, "exec sp_force_coalesce_all()");
      std::vector<std::string> answer = run(store, kSearch);
      if (answer.size() != 4) die("the search found " + std::to_string(answer.size()) + " dimensions");
      if (!out.answer.empty() && answer != out.answer) die("the stores' answers differ");
      out.answer = std::move(answer);
      assembly::StoreNamespace::close(store);
    }
    for (std::size_t i = 0; i < kPartitions * kPerPartition; ++i) out.bytes += c.records[i].size();
    return out;
  }();
  return s;
}

void search(benchmark::State& state, const std::string& name, bool spans, std::uint64_t workers,
            std::uint64_t active_jobs = 0) {
  const SearchStores& s = stores();
  runtime::NamespaceHandle store = open_store(spans ? s.spans : s.buffers, workers, active_jobs);
  if (run(store, kSearch) != s.answer) state.SkipWithError("wrong dimensions");
  const auto start = Clock::now();
  for (auto _ : state) {
    std::vector<std::string> rows = run(store, kSearch);
    benchmark::DoNotOptimize(rows.data());
  }
  record_best(name, start, state);
  set_counters(state, s.bytes);
  assembly::StoreNamespace::close(store);
}

void print_ratio(const char* what, const std::string& ours, const std::string& peer) {
  const auto a = best().find(ours);
  const auto b = best().find(peer);
  if (a == best().end() || b == best().end()) return;
  std::printf("%-34s %10.3f ms against %10.3f ms: %.2fx\n", what, a->second * 1e3,
              b->second * 1e3, b->second / a->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int round = 1; round <= 3; ++round) {
    const std::string r = "/round:" + std::to_string(round);
    // The two sides of each pair alternate which goes first.
    const bool jobs_first = round % 2 == 1;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == jobs_first) {
        benchmark::RegisterBenchmark(("BM_Search64_Jobs15" + r).c_str(), [](benchmark::State& st) {
          search(st, "jobs", false, 15);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Search64_Jobs15Active15" + r).c_str(),
                                     [](benchmark::State& st) {
                                       search(st, "jobs active 15", false, 15, 15);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      } else {
        benchmark::RegisterBenchmark(("BM_Search64_Local" + r).c_str(), [](benchmark::State& st) {
          search(st, "local", false, 0);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
      }
    }
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == jobs_first) {
        benchmark::RegisterBenchmark(("BM_SearchSpans_Local" + r).c_str(),
                                     [](benchmark::State& st) { search(st, "spans", true, 0); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      } else {
        benchmark::RegisterBenchmark(("BM_SearchBuffers_Local" + r).c_str(),
                                     [](benchmark::State& st) { search(st, "buffers", false, 0); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio("scan, block path / simdjson", "scan blocks", "scan simdjson");
  print_ratio("scan, byte path / simdjson", "scan bytes", "scan simdjson");
  print_ratio("64 partitions, 15 workers / local", "jobs", "local");
  print_ratio("the same, 15 active jobs / local", "jobs active 15", "local");
  print_ratio("column spans / ingest buffers", "spans", "buffers");
  if (best().count("jobs") || best().count("spans")) {
    std::error_code ec;
    fs::remove_all(stores().dir, ec);
  }
  return 0;
}
