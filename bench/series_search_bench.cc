// The dimension search's record scan over 1M metric series records: each record scanned into the
// node tape on the block path and on the byte path, its "@d" definitions collected by the key
// observer and its leaf paths gathered, beside a well-known vectorised JSON library's on-demand
// reader visiting every member name of the same records. MB/s in 10^6 bytes of JSON text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oskel/columns/read/search/dimension_search_buffer.h"

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace oskel;

struct Corpus {
  std::vector<std::string> records;
  std::size_t bytes = 0;
};

// Records shaped as the metric samples the utility generates: labels, a resource branch, six
// metrics declared under "@d" and their values.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::uint64_t x = 88172645463325252ull;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    out.records.reserve(1'000'000);
    for (std::size_t i = 0; i < 1'000'000; ++i) {
      std::string r = "{\"@ra\":{\"service\":{\"instance\":{\"id\":\"i" + std::to_string(next() % 300) +
                      "\"},\"name\":\"checkout\"}},\"@d\":{";
      for (int m = 0; m < 6; ++m) {
        if (m) r += ",";
        r += "\"metric_" + std::to_string(m) + "_" + std::to_string(next() % 7) +
             "\":{\"kind\":\"gauge\",\"unit\":\"ms\"}";
      }
      r += "}";
      for (int m = 0; m < 6; ++m) {
        r += ",\"metric_" + std::to_string(m) + "_" + std::to_string(next() % 7) +
             "\":" + std::to_string(next() % 100000);
      }
      r += ",\"label_host\":\"h" + std::to_string(next() % 50) + "\",\"label_zone\":\"z" +
           std::to_string(next() % 5) + "\"}";
      out.bytes += r.size();
      out.records.push_back(std::move(r));
    }
    return out;
  }();
  return c;
}

void set_counters(benchmark::State& state) {
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(corpus().bytes) / 1e6,
      benchmark::Counter::kIsRate);
}

void scan(benchmark::State& state, json::JsonScanPath path) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    columns::DimensionSearchBuffer buffer;
    for (const std::string& r : c.records) buffer.feed_record(r, path);
    std::vector<std::string> found = buffer.dimension_accessors();
    benchmark::DoNotOptimize(found.data());
    if (found.size() != 4) state.SkipWithError("wrong dimensions");
  }
  set_counters(state);
}

void BM_DimensionScan_Blocks(benchmark::State& state) { scan(state, json::JsonScanPath::Blocks); }
void BM_DimensionScan_Bytes(benchmark::State& state) { scan(state, json::JsonScanPath::Bytes); }
BENCHMARK(BM_DimensionScan_Blocks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DimensionScan_Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
// Every member name of every object, depth first.
std::size_t visit(simdjson::ondemand::value v) {
  std::size_t names = 0;
  if (v.type() == simdjson::ondemand::json_type::object) {
    for (auto field : v.get_object()) {
      std::string_view key = field.unescaped_key();
      names += key.size() != 0;
      names += visit(field.value());
    }
  }
  return names;
}

void BM_DimensionScan_Simdjson(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<simdjson::padded_string> padded;
  padded.reserve(c.records.size());
  for (const std::string& r : c.records) padded.emplace_back(r);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::size_t names = 0;
    for (const simdjson::padded_string& r : padded) {
      simdjson::ondemand::document doc = parser.iterate(r);
      for (auto field : doc.get_object()) {
        std::string_view key = field.unescaped_key();
        names += key.size() != 0;
        names += visit(field.value());
      }
    }
    benchmark::DoNotOptimize(names);
  }
  set_counters(state);
}
BENCHMARK(BM_DimensionScan_Simdjson)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
