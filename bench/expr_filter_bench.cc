// Compiled filters evaluated over CLEF documents that are already parsed into values: the time
// per row and the heap allocations per row of typical filter shapes, and the filter of one member
// against a constant beside a hand-written loop that does the same test on the same values.
//
// Run pinned, with repetitions interleaved so that the two sides of a pair alternate:
//   taskset -c 2 build/release/bench/expr_filter_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
// OSKEL_BENCH_FILTER_ROWS sets the number of documents (default 2,000, about 2 MB of values: the
// rows stay in the caches, so the figures show the evaluation rather than memory latency).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/value/conversions.h"
#include "oskel/value/value/members.h"
#include "alloc_count.h"

namespace {

using namespace oskel;
using value::Value;

size_t row_count() {
  if (const char* e = std::getenv("OSKEL_BENCH_FILTER_ROWS")) {
    const long n = std::atol(e);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 2000;
}

// CLEF events as an application logs them, with a short array of tags; parsed once into
// independent values, one per row.
const std::vector<Value>& documents() {
  static const std::vector<Value> docs = [] {
    std::vector<Value> out;
    std::mt19937_64 rng(29);
    const char* levels[] = {"Information", "Debug", "Warning", "Error"};
    const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
    const char* paths[] = {"/api/orders", "/API/Customers/search", "/health", "/api/Orders/items",
                           "/login"};
    const char* users[] = {"alice", "Bob", "carol.smith@example.com", "DAVE", "eve"};
    const char* tags[] = {"db", "cache", "slow", "retry", "auth", "io"};
    const size_t count = row_count();
    out.reserve(count);
    std::string l;
    for (size_t i = 0; i < count; ++i) {
      l = "{\"@t\":\"2024-05-" + std::to_string(10 + rng() % 20) + "T10:11:12.1234567Z\"";
      l += ",\"@mt\":\"HTTP {RequestMethod} {RequestPath} responded {StatusCode} in "
           "{Elapsed:0.0000} ms\"";
      l += ",\"@l\":\"" + std::string(levels[rng() % 4]) + "\"";
      l += ",\"RequestMethod\":\"" + std::string(methods[rng() % 4]) + "\"";
      l += ",\"RequestPath\":\"" + std::string(paths[rng() % 5]) + "/" +
           std::to_string(rng() % 100000) + "\"";
      l += ",\"StatusCode\":" + std::to_string(rng() % 2 ? 200 : 404);
      l += ",\"Elapsed\":" + std::to_string(rng() % 1000) + "." +
           std::to_string(1000 + rng() % 9000);
      l += ",\"User\":\"" + std::string(users[rng() % 5]) + "\"";
      l += ",\"Tags\":[";
      const size_t n = 1 + rng() % 4;
      for (size_t t = 0; t < n; ++t) l += (t ? ",\"" : "\"") + std::string(tags[rng() % 6]) + "\"";
      l += "]";
      l += ",\"SourceContext\":\"Serilog.AspNetCore.RequestLoggingMiddleware\"";
      l += ",\"ThreadId\":" + std::to_string(rng() % 64) + "}";
      out.push_back(value::fromjson_value(Value::string(l)));
    }
    return out;
  }();
  return docs;
}

// A record condition over the document as `this` (input column 0), as a scan compiles it.
expr::CompiledExpression compile_filter(const char* text) {
  auto parsed = expr::parse_expression(text);
  auto tree = expr::into_intermediate(std::move(*parsed));
  expr::RecordColumnState state;
  auto compiled =
      expr::compile_record_condition(std::move(*tree), expr::EvalRequirements::value(), state);
  if (!compiled || state.this_col != std::optional<uint64_t>(0)) std::abort();
  return std::move(*compiled);
}

void report(benchmark::State& state, size_t rows, size_t allocations, size_t hits,
            std::chrono::nanoseconds elapsed) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(rows);
  state.counters["ns/row"] = static_cast<double>(elapsed.count()) / n;
  state.counters["allocs/row"] = static_cast<double>(allocations) / n;
  state.counters["hit%"] = 100.0 * static_cast<double>(hits) / n;
}

void run_filter(benchmark::State& state, const char* text) {
  const auto& docs = documents();
  const expr::CompiledExpression filter = compile_filter(text);
  size_t allocations = 0;
  size_t hits = 0;
  std::chrono::nanoseconds elapsed{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const size_t before = tls_allocations;
    for (const Value& doc : docs) {
      const Value r = filter.evaluate(std::nullopt, std::span<const Value>(&doc, 1));
      hits += r.is_bool() && r.as_bool();
    }
    allocations += tls_allocations - before;
    elapsed += std::chrono::steady_clock::now() - start;
  }
  report(state, docs.size(), allocations, hits, elapsed);
}

void BM_Filter_MemberEqualsConstant(benchmark::State& state) {
  run_filter(state, "StatusCode = 404");
}

// The same test written by hand over the same values: find the member by binary search and
// compare it with a prepared constant.
void BM_HandLoop_MemberEqualsConstant(benchmark::State& state) {
  const auto& docs = documents();
  const Value constant = Value::decimal(value::Decimal::from_u64(404));
  size_t allocations = 0;
  size_t hits = 0;
  std::chrono::nanoseconds elapsed{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const size_t before = tls_allocations;
    for (const Value& doc : docs) {
      if (!doc.is_object()) continue;
      const auto members = doc.as_members();
      const auto [at, found] = value::find_member_sorted(members, "StatusCode");
      hits += found && Value::eq(members[at].value, constant);
    }
    allocations += tls_allocations - before;
    elapsed += std::chrono::steady_clock::now() - start;
  }
  report(state, docs.size(), allocations, hits, elapsed);
}

void BM_Filter_AndOfThree(benchmark::State& state) {
  run_filter(state, "StatusCode = 404 and Elapsed > 250 and RequestMethod <> 'DELETE'");
}
void BM_Filter_CaseInsensitiveMatch(benchmark::State& state) {
  run_filter(state, "match(RequestPath, '(?i)^/api/orders')");
}
void BM_Filter_SomeOverMemberArray(benchmark::State& state) {
  run_filter(state, "some(Tags, |t| t = 'slow')");
}

BENCHMARK(BM_Filter_MemberEqualsConstant);
BENCHMARK(BM_HandLoop_MemberEqualsConstant);
BENCHMARK(BM_Filter_AndOfThree);
BENCHMARK(BM_Filter_CaseInsensitiveMatch);
BENCHMARK(BM_Filter_SomeOverMemberArray);

}  // namespace

BENCHMARK_MAIN();
