// The filter `StatusCode = 404` answered over raw CLEF lines: the compiled expression evaluated
// over the one member it reads, taken from the text by the engine's raw-JSON column accessors
// (one scan, no document value is built), beside a well-known vectorised JSON library's on-demand reader
// finding the same member and comparing it, in the same run over the same lines. Both sides
// report MB/s of JSON (10^6 bytes), the share of matching lines and heap allocations per line.
//
// Run pinned, with repetitions interleaved so that the two sides alternate:
//   taskset -c 2 build/release/bench/expr_raw_json_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true

#define OSKEL_BENCH_CORPUS_LINES_ENV "OSKEL_BENCH_FILTER_JSON_LINES"
#include "clef_corpus.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/json_filter.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/json/predicate.h"
#include "alloc_count.h"

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace oskel;

// MB/s in 10^6 bytes, lines per second, matches and allocations per line.
void report(benchmark::State& state, size_t hits, size_t allocations) {
  const auto& c = corpus();
  const double n = static_cast<double>(state.iterations());
  const double lines = n * static_cast<double>(c.lines.size());
  state.counters["MB/s"] =
      benchmark::Counter(n * static_cast<double>(c.bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["lines/s"] =
      benchmark::Counter(lines, benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
  state.counters["hit%"] = 100.0 * static_cast<double>(hits) / lines;
  state.counters["allocs/line"] = static_cast<double>(allocations) / lines;
}

// The record condition over the document as input column 0, as a scan compiles it.
expr::CompiledExpression compile_filter(const char* text) {
  auto parsed = expr::parse_expression(text);
  if (!parsed) std::abort();
  auto tree = expr::into_intermediate(std::move(*parsed));
  if (!tree) std::abort();
  expr::RecordColumnState state;
  auto compiled =
      expr::compile_record_condition(std::move(*tree), expr::EvalRequirements::value(), state);
  if (!compiled || state.this_col != std::optional<uint64_t>(0)) std::abort();
  return std::move(*compiled);
}

void BM_Filter_Oskel(benchmark::State& state) {
  const auto& c = corpus();
  const expr::CompiledExpression filter = compile_filter("StatusCode = 404");
  value::PredicateRequirementBuilder req;
  req.member_of_this("StatusCode");
  value::JsonColumnAccessors members = req.compile_accessors();
  json::JsonScanner scanner;
  expr::JsonFilterScratch scratch;
  // One line first, so that the scanner and scratch have grown before counting.
  (void)expr::evaluate_filter_on_json(filter, members, c.lines[0], scanner, scratch);
  size_t hits = 0;
  size_t allocations = 0;
  for (auto _ : state) {
    const size_t before = tls_allocations;
    size_t n = 0;
    for (const auto& l : c.lines)
      n += expr::evaluate_filter_on_json(filter, members, l, scanner, scratch);
    allocations += tls_allocations - before;
    hits += n;
    benchmark::DoNotOptimize(n);
  }
  report(state, hits, allocations);
}
BENCHMARK(BM_Filter_Oskel);

// Where the time goes: the column accessors' scan and read of the member into a slot alone (no
// evaluation), and, for comparison, the predicate's member reader, which checks the whole object
// with a byte-wise walk.
void BM_MembersOnly_Oskel(benchmark::State& state) {
  const auto& c = corpus();
  value::PredicateRequirementBuilder req;
  req.member_of_this("StatusCode");
  const value::JsonColumnAccessors members = req.compile_accessors();
  json::JsonScanner scanner;
  std::vector<value::Member> scratch;
  size_t hits = 0;
  size_t allocations = 0;
  for (auto _ : state) {
    const size_t before = tls_allocations;
    size_t n = 0;
    for (const auto& l : c.lines) {
      n += value::read_predicate_members(l, scanner, members, scratch).as_members().size();
      scratch.clear();
    }
    allocations += tls_allocations - before;
    hits += n;
    benchmark::DoNotOptimize(n);
  }
  report(state, hits, allocations);
}
BENCHMARK(BM_MembersOnly_Oskel);

void BM_ColumnAccessorsOnly_Oskel(benchmark::State& state) {
  const auto& c = corpus();
  value::JsonColumnAccessorTrie trie;
  value::JsonColumnAccessors::include_name(trie, "StatusCode", 0);
  auto accessors = value::JsonColumnAccessors::compile(trie);
  json::JsonScanner scanner;
  std::vector<value::Value> slots(1);
  size_t hits = 0;
  size_t allocations = 0;
  for (auto _ : state) {
    const size_t before = tls_allocations;
    size_t n = 0;
    for (const auto& l : c.lines) {
      slots[0] = value::Value::absent();
      const auto scanned = accessors.scan(l, scanner);
      accessors.read_column(0, scanned, slots);
      n += slots[0].is_decimal();
    }
    allocations += tls_allocations - before;
    hits += n;
    benchmark::DoNotOptimize(n);
  }
  report(state, hits, allocations);
}
BENCHMARK(BM_ColumnAccessorsOnly_Oskel);

#ifdef OSKEL_BENCH_HAVE_SIMDJSON

// The same test by hand with the library's on-demand reader: find the member, read it as a
// number and compare. (Like the filter, a value of another type does not match.)
void BM_Filter_SimdjsonOnDemand(benchmark::State& state) {
  const auto& c = corpus();
  simdjson::ondemand::parser parser;
  {
    auto doc = parser.iterate(c.lines[0].data(), c.lines[0].size(),
                              c.lines[0].size() + readable_after(c, c.lines[0]));
    benchmark::DoNotOptimize(doc["StatusCode"].get_double().error());
  }
  size_t hits = 0;
  size_t allocations = 0;
  for (auto _ : state) {
    const size_t before = tls_allocations;
    size_t n = 0;
    for (const auto& l : c.lines) {
      auto doc = parser.iterate(l.data(), l.size(), l.size() + readable_after(c, l));
      double status = 0;
      n += doc["StatusCode"].get_double().get(status) == simdjson::SUCCESS && status == 404.0;
    }
    allocations += tls_allocations - before;
    hits += n;
    benchmark::DoNotOptimize(n);
  }
  report(state, hits, allocations);
}
BENCHMARK(BM_Filter_SimdjsonOnDemand);

#endif

}  // namespace

BENCHMARK_MAIN();
