// Reading the event stream: a read plan over stable spans of Snappy-framed event payloads, read
// forwards through the stream reader (regions opened lazily through the live set, events merged by
// id, each payload decoded into the reader's reusable buffer), beside the floor of that work: raw
// libsnappy decompression of the same event texts, compressed as plain Snappy blocks, one call per
// event. Both sides report events per second and MB/s of decoded text on one core.
//
// Run pinned and interleaved, e.g.
//   taskset -c 2 stream_read_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <snappy.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/persistent/stable_span/stable_span_builder.h"
#include "oskel/bytes/store/stream/read/store_reader.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;
namespace fs = std::filesystem;

constexpr int kSpans = 4;
constexpr int kEventsPerSpan = 50'000;

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "oskel-stream-read-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// A structured log event of 200 to 300 bytes whose fields vary from event to event.
std::string event_text(std::uint64_t i) {
  static const char* paths[] = {"/api/items", "/api/orders", "/health", "/api/users/search",
                                "/login"};
  static const char* levels[] = {"Information", "Warning", "Debug", "Error"};
  std::string s = "{\"@t\":\"2026-12-18T05:";
  s += std::to_string(10 + i % 50) + ":" + std::to_string(10 + (i / 7) % 50) + "." +
       std::to_string(100 + i % 900) +
       "Z\",\"@mt\":\"HTTP {Method} {Path} responded {StatusCode} in ";
  s += "{Elapsed:0.000} ms\",\"@l\":\"" + std::string(levels[i % 4]) +
       "\",\"Method\":\"GET\",\"Path\":\"";
  s += std::string(paths[i % 5]) + "/" + std::to_string(i * 7919 % 100000) + "\",\"StatusCode\":";
  s += std::to_string(i % 13 == 0 ? 500 : 200) +
       ",\"Elapsed\":" + std::to_string((i * 31) % 9000 / 7.0);
  s += ",\"RequestId\":\"0HM" + std::to_string(i * 2654435761u % 1000000007) +
       "\",\"Application\":\"Shop\"}";
  return s;
}

struct Corpus {
  fs::path dir = temp_dir();
  std::shared_ptr<LiveSet> live = std::make_shared<LiveSet>();
  std::shared_ptr<Kernel> kernel;
  std::vector<std::string> blocks;  // the peer's plain Snappy blocks
  std::uint64_t events = 0;
  std::uint64_t text_bytes = 0;
  std::uint64_t stored_bytes = 0;

  Corpus() {
    KernelModel model;
    model.stream = StreamModel(bytes::TickInterval(1'000'000));
    std::uint64_t id = 1;
    std::vector<std::uint8_t> encoded;
    for (int s = 0; s < kSpans; ++s) {
      const fs::path tmp = dir / ("span" + std::to_string(s) + ".tmp");
      auto b = StableSpanBuilder::create(tmp, {});
      if (!b) std::abort();
      const std::uint64_t first = id;
      for (int e = 0; e < kEventsPerSpan; ++e, ++id) {
        const std::string text = event_text(id);
        encoded.clear();
        if (!encode_record_payload(
                Compression::snappy(),
                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, encoded)) {
          std::abort();
        }
        if (!b->append(StableSpanEvent{encoded, id})) std::abort();
        std::string block;
        snappy::Compress(text.data(), text.size(), &block);
        blocks.push_back(std::move(block));
        text_bytes += text.size();
        stored_bytes += encoded.size();
        ++events;
      }
      auto built = b->finish(dir / ("span" + std::to_string(s) + ".span"));
      if (!built || !*built) std::abort();
      StableSpanModel m;
      m.file_id = FileId::from_u128(s + 1);
      m.path = (*built)->path;
      m.logical_range = {first, id};
      m.physical_range = {(*built)->range_start, (*built)->range_end};
      m.file_size = (*built)->length;
      m.physical_count = (*built)->count;
      model.stream.add_stable_span(std::move(m));
    }
    MetadataFiles files(dir, "s", "metadata", 1);
    const fs::path first = files.next_path();
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, files);
    if (!md) std::abort();
    kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(), live,
                            std::move(model));
  }
  ~Corpus() {
    kernel.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void report(benchmark::State& state, const Corpus& c) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.events));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.text_bytes));
  state.counters["stored_MB"] = static_cast<double>(c.stored_bytes) / 1e6;
  // Decoded text in MB of 10^6 bytes per second (bytes_per_second is shown in binary units).
  state.counters["text_MB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(c.text_bytes) / 1e6,
      benchmark::Counter::kIsRate);
}

void BM_StreamReaderDecode(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    auto txn = c.kernel->read();
    if (!txn) std::abort();
    auto plan = StreamReadPlan::build(std::move(*txn), KeyBound::unbounded(), KeyBound::unbounded(),
                                      std::nullopt, ReadDirection::Forwards);
    if (!plan) std::abort();
    StoreReader reader = StoreReader::make(std::move(*plan));
    std::uint64_t n = 0;
    while (true) {
      auto e = reader.next_record();
      if (!e) std::abort();
      if (!*e) break;
      auto text = reader.decode(**e);
      if (!text) std::abort();
      benchmark::DoNotOptimize(text->data());
      ++n;
    }
    if (n != c.events) std::abort();
    (void)reader.close();
  }
  report(state, c);
}
BENCHMARK(BM_StreamReaderDecode)->Unit(benchmark::kMillisecond);

void BM_RawSnappyUncompress(benchmark::State& state) {
  Corpus& c = corpus();
  std::string out;
  for (auto _ : state) {
    for (const std::string& b : c.blocks) {
      snappy::Uncompress(b.data(), b.size(), &out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, c);
}
BENCHMARK(BM_RawSnappyUncompress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
