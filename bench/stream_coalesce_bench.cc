// Coalescing the event stream against ingesting it: one store per repetition; the CLEF corpus is
// first committed into one ingest buffer through write transactions of 1,000 events (each event's
// text Snappy-encoded, framed into the buffer's block, the block committed and published by the
// kernel), then a forced gen0 run rewrites that buffer as one stable span (sealing, the sampling
// pass, the writing pass, completion and the maintenance commit). Both phases run on the same
// events in the same repetition and report MB/s of CLEF text (10^6 bytes); `ratio` is coalescing
// over ingesting (goal: at least 1).
//
// Run pinned, e.g.
//   taskset -c 2 stream_coalesce_bench --benchmark_repetitions=5
// OSKEL_BENCH_JSON_LINES sets the number of events (default 1,000,000).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clef_corpus.h"
#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/random_file_id.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventsPerCommit = 1000;

// The benchmark cannot go on: say where, and stop.
[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "stream_coalesce_bench: %s\n", what);
  std::abort();
}

struct BenchStore {
  fs::path dir;
  std::shared_ptr<LiveSet> live = std::make_shared<LiveSet>();
  std::shared_ptr<Kernel> kernel;
  StoreParams params;

  BenchStore() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-coalesce-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    MetadataFiles files(dir, "s", "metadata", 1);
    const fs::path first = files.next_path();
    if (!KeyValueStore::create(first)) stop("cannot create the metadata store");
    auto md = Metadata::open(first, files);
    if (!md) stop("cannot open the metadata store");
    params.tick_interval =
        oskel::bytes::TickInterval(make_u128(1, 0));  // one tick of 2^64 ids holds every event
    KernelModel model;
    model.stream = StreamModel(params.tick_interval);
    KernelOptions options;
    options.files = StoreFiles{dir, "s"};
    kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(params), live,
                            std::move(model), {}, std::move(options));
  }
  ~BenchStore() {
    kernel.reset();
    live.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Commits the corpus into one buffer, kEventsPerCommit events per write transaction.
  void ingest(const Corpus& c) {
    const TickRange tick{0, params.tick_interval};
    std::vector<std::uint8_t> encoded;
    auto fill = [&](IngestBlock& block, std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const std::string_view text = c.lines[i];
        encoded.clear();
        if (!encode_record_payload(
                Compression::snappy(),
                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, encoded)) {
          stop("cannot encode an event");
        }
        if (!block.write_record(encoded, u128(i + 1))) stop("cannot write an event");
      }
      if (!block.commit_page(IngestBlockMarker::commit())) stop("cannot commit a block");
    };
    for (std::size_t from = 0; from < c.lines.size(); from += kEventsPerCommit) {
      const std::size_t to = std::min(c.lines.size(), from + kEventsPerCommit);
      auto w = kernel->begin_write();
      if (!w) stop("cannot begin a write");
      std::optional<WritableIngestBuf> writable;
      {
        auto guard = live->lock_ingest();
        writable = live->find_entry(guard, tick, Schema::Stream);
      }
      if (writable) {
        auto block = IngestBlock::begin(*writable->writer);
        if (!block) stop("cannot begin a block");
        fill(*block, from, to);
        std::vector<ExistingIngestBufEntry> existing;
        existing.push_back(ExistingIngestBufEntry{writable->entry, std::move(*block)});
        if (!w->commit_ingest_bufs({}, std::move(existing), std::nullopt))
          stop("cannot commit into the buffer");
      } else {
        IngestBufModel m;
        m.file_id = random_v4_file_id();
        m.path = dir / "s.first.tick";
        m.tick_range = tick;
        m.order_within_tick = 1;
        auto created = IngestBuf::create(m.path, FileMetaValues{});
        if (!created) stop("cannot create the buffer");
        auto block = created->begin_write();
        if (!block) stop("cannot begin the first block");
        fill(*block, from, to);
        std::vector<NewIngestBufEntry> news;
        news.push_back(
            NewIngestBufEntry{m, std::move(*block), NewIngestBufGuard(std::move(*created))});
        if (!w->commit_ingest_bufs(std::move(news), {}, std::nullopt))
          stop("cannot commit the new buffer");
      }
      w->complete();
    }
  }

  std::uint64_t coalesce() {
    BeginMaintenance b = kernel->begin_maintenance();
    if (!b.running()) stop("cannot begin maintenance");
    KernelMaintenanceTransaction tx = std::move(b).take();
    auto out = stream_coalesce_gen0(tx, StreamCoalesceStore{}, true);
    if (!out || !*out) stop("coalescing produced no span");
    tx.complete_locked();
    return (*out)->span.physical_count;
  }
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_IngestThenCoalesce(benchmark::State& state) {
  const Corpus& c = corpus();
  double ingest_s = 0;
  double coalesce_s = 0;
  for (auto _ : state) {
    BenchStore store;
    const auto t0 = Clock::now();
    store.ingest(c);
    ingest_s += seconds_since(t0);
    const auto t1 = Clock::now();
    const std::uint64_t count = store.coalesce();
    coalesce_s += seconds_since(t1);
    if (count != c.lines.size()) state.SkipWithError("the span lost events");
    state.SetIterationTime(seconds_since(t0));
  }
  const double mb = double(c.bytes) * double(state.iterations()) / 1e6;
  state.counters["ingest_MB_per_s"] = mb / ingest_s;
  state.counters["coalesce_MB_per_s"] = mb / coalesce_s;
  state.counters["ratio"] = ingest_s / coalesce_s;
  state.counters["events"] = double(c.lines.size());
}
BENCHMARK(BM_IngestThenCoalesce)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
