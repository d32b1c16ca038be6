// JSON reading: ingest validation of CLEF lines, trusting reads of stored documents into values,
// and raw-JSON accessor reads of two members. Each is measured in bytes of JSON per second, and,
// when the machine has the library, beside a well-known vectorised JSON library doing the same
// job in the same run. Run with OSKEL_FORCE_SCALAR=1 to measure the byte-wise paths.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "clef_corpus.h"
#include "oskel/json/validate.h"
#include "oskel/value/json/columnar.h"
#include "oskel/value/json/read.h"
#include "oskel/value/json/write.h"

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace oskel;

// MB/s in 10^6 bytes (Google Benchmark's own byte rate is in MiB/s), and lines per second.
void set_rate(benchmark::State& state, double bytes_per_iteration, double items_per_iteration) {
  const double n = static_cast<double>(state.iterations());
  state.counters["MB/s"] =
      benchmark::Counter(n * bytes_per_iteration / 1e6, benchmark::Counter::kIsRate);
  state.counters["lines/s"] = benchmark::Counter(
      n * items_per_iteration, benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
}

void set_counters(benchmark::State& state) {
  const auto& c = corpus();
  set_rate(state, static_cast<double>(c.bytes), static_cast<double>(c.lines.size()));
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

// Two members by name: `@l` and `StatusCode` (range(0) == 0, spread over the line) or `@t` and
// `@mt` (range(0) == 1, the first two members of every line).
const char* accessor_name(int which, int member) {
  static const char* names[2][2] = {{"@l", "StatusCode"}, {"@t", "@mt"}};
  return names[which][member];
}

void BM_Accessors_Oskel(benchmark::State& state) {
  const auto& c = corpus();
  const int which = static_cast<int>(state.range(0));
  value::JsonColumnAccessorTrie trie;
  value::JsonColumnAccessors::include_name(trie, accessor_name(which, 0), 0);
  value::JsonColumnAccessors::include_name(trie, accessor_name(which, 1), 1);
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
      found += slots[0].is_string() && (which == 1 ? slots[1].is_string() : slots[1].is_decimal());
    }
    benchmark::DoNotOptimize(found);
    if (found != c.lines.size()) state.SkipWithError("a member was not found");
  }
  set_counters(state);
}
BENCHMARK(BM_Accessors_Oskel)->Arg(0)->Arg(1);

// ---- compact writing of document values -------------------------------------------------------

// The documents of the first OSKEL_BENCH_JSON_WRITE_LINES lines (default 100,000) as values.
struct WriteCorpus {
  std::vector<value::Value> values;
  size_t lines = 0;
};

const WriteCorpus& write_corpus() {
  static const WriteCorpus w = [] {
    WriteCorpus out;
    const auto& c = corpus();
    size_t n = 100000;
    if (const char* e = std::getenv("OSKEL_BENCH_JSON_WRITE_LINES"))
      n = static_cast<size_t>(std::atol(e));
    n = std::min(n, c.lines.size());
    json::JsonScanner scanner;
    out.values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      out.values.push_back(value::read_json_value_trusting(c.lines[i], scanner).to_value());
    }
    out.lines = n;
    return out;
  }();
  return w;
}

void BM_Write_Oskel(benchmark::State& state) {
  const auto& w = write_corpus();
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    for (const auto& v : w.values) value::write_json_value(v, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, static_cast<double>(bytes), static_cast<double>(w.lines));
}
BENCHMARK(BM_Write_Oskel);

#ifdef OSKEL_BENCH_HAVE_SIMDJSON

void BM_Validate_Simdjson(benchmark::State& state) {
  const auto& c = corpus();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    size_t ok = 0;
    for (const auto& l : c.lines) {
      auto doc = parser.parse(l.data(), l.size(), false);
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
    for (const auto& l : c.lines) {
      auto doc = parser.parse(l.data(), l.size(), false);
      n += walk(doc.value_unsafe());
    }
    benchmark::DoNotOptimize(n);
  }
  set_counters(state);
}
BENCHMARK(BM_TrustingRead_Simdjson);

void BM_Accessors_SimdjsonOnDemand(benchmark::State& state) {
  const auto& c = corpus();
  const int which = static_cast<int>(state.range(0));
  const char* first = accessor_name(which, 0);
  const char* second = accessor_name(which, 1);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& l : c.lines) {
      auto doc = parser.iterate(l.data(), l.size(), l.size() + readable_after(c, l));
      std::string_view a;
      std::string_view b;
      int64_t status = 0;
      if (doc[first].get_string().get(a) == simdjson::SUCCESS &&
          (which == 1 ? doc[second].get_string().get(b) : doc[second].get_int64().get(status)) ==
              simdjson::SUCCESS) {
        ++found;
      }
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      benchmark::DoNotOptimize(status);
    }
    benchmark::DoNotOptimize(found);
    if (found != c.lines.size()) state.SkipWithError("a member was not found");
  }
  set_counters(state);
}
BENCHMARK(BM_Accessors_SimdjsonOnDemand)->Arg(0)->Arg(1);

// The library has no builder for its own values beside its document tree: the peer of our writer
// is its compact serialisation (minify) of parsed documents, here the same lines parsed once into
// one document (an array of the lines' objects) and written element by element.
void BM_Write_Simdjson(benchmark::State& state) {
  const auto& w = write_corpus();
  const auto& c = corpus();
  std::string joined = "[";
  for (size_t i = 0; i < w.lines; ++i) {
    if (i != 0) joined += ',';
    joined += c.lines[i];
  }
  joined += ']';
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(joined).get(doc) != simdjson::SUCCESS) {
    state.SkipWithError("the lines were refused");
    return;
  }
  simdjson::internal::string_builder<> sb;
  size_t bytes = 0;
  for (auto _ : state) {
    sb.clear();
    for (auto e : doc.get_array()) sb.append(e);
    bytes = sb.str().size();
    benchmark::DoNotOptimize(sb.str().data());
  }
  set_rate(state, static_cast<double>(bytes), static_cast<double>(w.lines));
}
BENCHMARK(BM_Write_Simdjson);

#endif

}  // namespace

BENCHMARK_MAIN();
