// JSON reading: ingest validation of CLEF lines, trusting reads of stored documents into values,
// and raw-JSON accessor reads of two members. Each is measured in bytes of JSON per second, and,
// when the machine has the library, beside a well-known vectorised JSON library doing the same
// job in the same run. Run with OSKEL_FORCE_SCALAR=1 to measure the byte-wise paths.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "oskel/json/validate.h"
#include "oskel/value/json/columnar.h"
#include "oskel/value/json/read.h"

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace oskel;

// CLEF event lines as an application logs them: timestamp, message template, level, a handful of
// typed properties, now and then an exception with escapes and a nested object.
struct Corpus {
  std::vector<std::string> lines;
  // Each line copied into a buffer followed by zero padding (the comparison library reads past
  // the end of its input in blocks).
  std::vector<std::string> padded;
  size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::mt19937_64 rng(17);
    const char* levels[] = {"Information", "Debug", "Warning", "Error"};
    const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
    const char* paths[] = {"/api/orders", "/api/customers/search", "/health", "/api/orders/items",
                           "/login"};
    const char* users[] = {"alice", "bob", "carol.smith@example.com", "dave", "Ève"};
    for (int i = 0; i < 20000; ++i) {
      std::string l = "{\"@t\":\"2024-05-";
      l += std::to_string(10 + rng() % 20) + "T" + std::to_string(10 + rng() % 13) + ":" +
           std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50) + "." +
           std::to_string(1000000 + rng() % 9000000) + "Z\"";
      l += ",\"@mt\":\"HTTP {RequestMethod} {RequestPath} responded {StatusCode} in {Elapsed:0.0000} ms\"";
      l += ",\"@l\":\"" + std::string(levels[rng() % 4]) + "\"";
      l += ",\"RequestMethod\":\"" + std::string(methods[rng() % 4]) + "\"";
      l += ",\"RequestPath\":\"" + std::string(paths[rng() % 5]) + "/" + std::to_string(rng() % 100000) + "\"";
      l += ",\"StatusCode\":" + std::to_string(rng() % 2 ? 200 : 404);
      l += ",\"Elapsed\":" + std::to_string(rng() % 1000) + "." + std::to_string(1000 + rng() % 9000);
      l += ",\"User\":\"" + std::string(users[rng() % 5]) + "\"";
      l += ",\"SourceContext\":\"Serilog.AspNetCore.RequestLoggingMiddleware\"";
      l += ",\"RequestId\":\"0HMQ" + std::to_string(100000000 + rng() % 900000000) + ":0000000" +
           std::to_string(rng() % 10) + "\"";
      l += ",\"ConnectionId\":\"0HMQ" + std::to_string(100000000 + rng() % 900000000) + "\"";
      l += ",\"ThreadId\":" + std::to_string(rng() % 64);
      l += ",\"Application\":\"Orders\",\"MachineName\":\"web-0" + std::to_string(rng() % 9) + "\"";
      if (rng() % 8 == 0) {
        l += ",\"@x\":\"System.InvalidOperationException: Sequence contains no elements\\r\\n   at "
             "System.Linq.ThrowHelper.ThrowNoElementsException()\\r\\n   at Orders.Api.Handle(\\\"x\\\")\"";
        l += ",\"Scope\":{\"Tags\":[\"a\",\"b\",\"c\"],\"Retry\":" + std::to_string(rng() % 5) +
             ",\"Ok\":false,\"Parent\":null}";
      }
      l += "}";
      out.bytes += l.size();
      std::string p = l;
      p.append(64, '\0');
      out.padded.push_back(std::move(p));
      out.lines.push_back(std::move(l));
    }
    return out;
  }();
  return c;
}

void set_counters(benchmark::State& state) {
  const auto& c = corpus();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.lines.size()));
}

// ---- ingest validation -------------------------------------------------------------------------

void BM_Validate_Oskel(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    size_t ok = 0;
    for (const auto& l : c.lines) ok += json::validate_ingested_json_object(l).has_value();
    benchmark::DoNotOptimize(ok);
    if (ok != c.lines.size()) state.SkipWithError("a line was refused");
  }
  set_counters(state);
}
BENCHMARK(BM_Validate_Oskel);

// ---- trusting read into values -----------------------------------------------------------------

void BM_TrustingRead_Oskel(benchmark::State& state) {
  const auto& c = corpus();
  json::JsonScanner scanner;
  for (auto _ : state) {
    for (const auto& l : c.lines) {
      value::Value v = value::read_json_value_trusting(l, scanner).to_value();
      benchmark::DoNotOptimize(v);
    }
  }
  set_counters(state);
}
BENCHMARK(BM_TrustingRead_Oskel);

// The structural scan alone (the node tape), without building values.
void BM_StructuralScan_Oskel(benchmark::State& state) {
  const auto& c = corpus();
  json::JsonScanner scanner;
  for (auto _ : state) {
    for (const auto& l : c.lines) {
      auto s = json::parse_json_object_text(l, scanner);
      benchmark::DoNotOptimize(s.tape->top_level_count);
    }
  }
  set_counters(state);
}
BENCHMARK(BM_StructuralScan_Oskel);

// ---- raw-JSON accessor reads of two members ----------------------------------------------------

void BM_Accessors_Oskel(benchmark::State& state) {
  const auto& c = corpus();
  value::JsonColumnAccessorTrie trie;
  value::JsonColumnAccessors::include_name(trie, "@l", 0);
  value::JsonColumnAccessors::include_name(trie, "StatusCode", 1);
  auto accessors = value::JsonColumnAccessors::compile(trie);
  json::JsonScanner scanner;
  std::vector<value::Value> slots(2);
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& l : c.lines) {
      slots[0] = value::Value::absent();
      slots[1] = value::Value::absent();
      const auto scanned = accessors.scan(l, scanner);
      accessors.read_column(0, scanned, slots);
      found += slots[0].is_string() && slots[1].is_decimal();
    }
    benchmark::DoNotOptimize(found);
    if (found != c.lines.size()) state.SkipWithError("a member was not found");
  }
  set_counters(state);
}
BENCHMARK(BM_Accessors_Oskel);

#ifdef OSKEL_BENCH_HAVE_SIMDJSON

void BM_Validate_Simdjson(benchmark::State& state) {
  const auto& c = corpus();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t ok = 0;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto doc = parser.parse(c.padded[i].data(), c.lines[i].size(), false);
      ok += doc.error() == simdjson::SUCCESS && doc.is_object();
    }
    benchmark::DoNotOptimize(ok);
    if (ok != c.lines.size()) state.SkipWithError("a line was refused");
  }
  set_counters(state);
}
BENCHMARK(BM_Validate_Simdjson);

// A full parse into the library's document tree, walked so that every string and number is read.
size_t walk(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      size_t n = 0;
      for (auto x : e.get_array()) n += walk(x);
      return n;
    }
    case simdjson::dom::element_type::OBJECT: {
      size_t n = 0;
      for (auto f : e.get_object()) n += f.key.size() + walk(f.value);
      return n;
    }
    case simdjson::dom::element_type::STRING: return std::string_view(e.get_string()).size();
    case simdjson::dom::element_type::DOUBLE: return static_cast<size_t>(double(e.get_double()));
    case simdjson::dom::element_type::INT64: return static_cast<size_t>(int64_t(e.get_int64()));
    default: return 1;
  }
}

void BM_TrustingRead_Simdjson(benchmark::State& state) {
  const auto& c = corpus();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t n = 0;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto doc = parser.parse(c.padded[i].data(), c.lines[i].size(), false);
      n += walk(doc.value_unsafe());
    }
    benchmark::DoNotOptimize(n);
  }
  set_counters(state);
}
BENCHMARK(BM_TrustingRead_Simdjson);

void BM_Accessors_SimdjsonOnDemand(benchmark::State& state) {
  const auto& c = corpus();
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto doc = parser.iterate(c.padded[i].data(), c.lines[i].size(), c.padded[i].size());
      std::string_view level;
      int64_t status = 0;
      if (doc["@l"].get_string().get(level) == simdjson::SUCCESS &&
          doc["StatusCode"].get_int64().get(status) == simdjson::SUCCESS) {
        ++found;
      }
      benchmark::DoNotOptimize(level);
      benchmark::DoNotOptimize(status);
    }
    benchmark::DoNotOptimize(found);
    if (found != c.lines.size()) state.SkipWithError("a member was not found");
  }
  set_counters(state);
}
BENCHMARK(BM_Accessors_SimdjsonOnDemand);

#endif

}  // namespace

BENCHMARK_MAIN();
