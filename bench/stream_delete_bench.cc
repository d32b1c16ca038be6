// Deleting 1% of an event stream of 1M CLEF events held in ten stable spans of Snappy payloads,
// through the deleter's key callback: once as one contiguous key range (one span touched), once
// scattered (every hundredth event, every span touched). The deleter never edits a file, so what
// it must write is the survivors of the files it touches; the figures set the bytes of the new
// files beside the stored bytes of those survivors (goal: a ratio near 1), and the rate in events
// read per second and MB/s (10^6 bytes) of stored payload read.
//
// Run pinned, e.g.
//   taskset -c 2 stream_delete_bench --benchmark_repetitions=3
// OSKEL_BENCH_JSON_LINES sets the number of events (default 1,000,000).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clef_corpus.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/store/stream/delete/stream_deleter.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/random_file_id.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;
namespace fs = std::filesystem;

constexpr int kSpans = 10;

struct Store {
  fs::path dir;
  std::shared_ptr<LiveSet> live = std::make_shared<LiveSet>();
  std::shared_ptr<Kernel> kernel;
  StoreFiles files;
  u128 span_len = 0;
  // Stored (encoded) payload bytes per event.
  std::vector<std::uint32_t> stored;

  Store() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-stream-delete-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    files = StoreFiles{dir, "s"};
    MetadataFiles md_files(dir, "s", "metadata", 1);
    const fs::path first = md_files.next_path();
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, md_files);
    if (!md) std::abort();
    const Corpus& c = corpus();
    const std::size_t n = c.lines.size();
    span_len = (n + kSpans - 1) / kSpans;
    auto params = std::make_shared<StoreParams>();
    params->tick_interval = oskel::bytes::TickInterval(span_len);
    KernelModel model;
    model.stream = StreamModel(bytes::TickInterval(span_len));
    KernelOptions options;
    options.files = files;
    kernel = Kernel::create(std::move(*md), std::move(params), live, std::move(model), {},
                            std::move(options));
    stored.resize(n);
    std::vector<std::uint8_t> enc;
    Operations ops;
    for (int s = 0; s < kSpans; ++s) {
      const u128 start = span_len * s;
      const u128 end = start + span_len;
      auto b = StableSpanBuilder::create(files.path_for(std::to_string(s) + ".tmp"), {});
      if (!b) std::abort();
      // Event ids are never zero: the first line is left out.
      for (u128 k = start == 0 ? 1 : start; k < end && k < n; ++k) {
        const std::string_view t = c.lines[static_cast<std::size_t>(k)];
        enc.clear();
        if (!encode_record_payload(Compression::snappy(),
                                   {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()},
                                   enc)) {
          std::abort();
        }
        stored[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(enc.size());
        if (!b->append(StableSpanEvent{enc, k})) std::abort();
      }
      auto built = b->finish(StableSpan::file_name(files, start, end));
      if (!built || !*built) std::abort();
      StableSpanModel m;
      m.file_id = random_v4_file_id();
      m.path = (*built)->path;
      m.logical_range = {start, end};
      m.physical_range = {(*built)->range_start, (*built)->range_end};
      m.file_size = (*built)->length;
      m.physical_count = (*built)->count;
      ops.add_create_stable_span(m);
    }
    BeginMaintenance b = kernel->begin_maintenance();
    if (!b.running()) std::abort();
    KernelMaintenanceTransaction tx = std::move(b).take();
    if (!tx.execute(std::move(ops))) std::abort();
    tx.complete_locked();
  }
  ~Store() {
    kernel.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::map<FileId, StableSpanModel> span_ids() {
    auto r = kernel->read();
    std::map<FileId, StableSpanModel> out;
    for (const auto& [range, s] : r->model().stream.spans().by_range()) out.emplace(s.file_id, s);
    r->complete();
    return out;
  }
};

// One deletion of the keys `doomed` picks within [from, to); the counters of the last run.
template <class Doomed>
void run_delete(benchmark::State& state, KeyBound from, KeyBound to, Doomed doomed) {
  double written = 0, survivors = 0, read_events = 0, read_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    const auto before = store->span_ids();
    BeginMaintenance b = store->kernel->begin_maintenance();
    auto d = StreamDeleter::create(std::move(b).take(), true, from, to, std::nullopt);
    if (!d) std::abort();
    state.ResumeTiming();
    for (;;) {
      auto r = d->run(EventDecision::key([&](u128 k) -> Result<DeleteDecision> {
        return doomed(static_cast<std::size_t>(k)) ? DeleteDecision::Delete : DeleteDecision::Keep;
      }));
      if (!r) std::abort();
      if (!*r) break;
    }
    if (!d->finish()) std::abort();
    state.PauseTiming();
    // The spans replaced are the ones gone from the model; their events were all read.
    const auto after = store->span_ids();
    written = survivors = read_events = read_bytes = 0;
    for (const auto& [id, s] : after) {
      if (!before.contains(id)) written += static_cast<double>(s.file_size);
    }
    for (const auto& [id, s] : before) {
      if (after.contains(id)) continue;
      for (u128 k = s.logical_range.start == 0 ? 1 : s.logical_range.start;
           k < s.logical_range.end && k < store->stored.size(); ++k) {
        const auto i = static_cast<std::size_t>(k);
        read_events += 1;
        read_bytes += store->stored[i];
        if (!doomed(i)) survivors += store->stored[i];
      }
    }
    store.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_written"] = written;
  state.counters["survivor_bytes"] = survivors;
  state.counters["written_per_survivor_byte"] = survivors > 0 ? written / survivors : 0;
  state.counters["events_per_s"] =
      benchmark::Counter(read_events * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["stored_MB_per_s"] =
      benchmark::Counter(read_bytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_DeleteContiguousOnePercent(benchmark::State& state) {
  const std::size_t n = corpus().lines.size();
  // Inside one span, away from its edges.
  const std::size_t from = n / 2 + n / 40, to = from + n / 100;
  run_delete(state, KeyBound::included(from), KeyBound::excluded(to),
             [=](std::size_t k) { return k >= from && k < to; });
}
BENCHMARK(BM_DeleteContiguousOnePercent)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DeleteScatteredOnePercent(benchmark::State& state) {
  run_delete(state, KeyBound::unbounded(), KeyBound::unbounded(),
             [](std::size_t k) { return k % 100 == 7; });
}
BENCHMARK(BM_DeleteScatteredOnePercent)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
