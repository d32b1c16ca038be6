// Parsing typical filter expressions: items per second are expressions per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/expr/tokenizer.h"

namespace {

using namespace oskel::expr;

// Shared input of the benchmarks below: one iteration is one pass over this list. The list is
// built on the first call and returned by reference afterwards, so each benchmark calls this
// before its timed loop to keep the construction out of the measurement.
const std::vector<std::string>& filters() {
  static const std::vector<std::string> f = {
      "@Level = 'Error'",
      "@Level = 'Error' and Application = 'Web'",
      "StatusCode >= 500 or Elapsed > 1000",
      "@t >= now() - 3600 and RequestPath <> '/health'",
      "not (Environment = 'Production') and has(@Exception)",
      "some(Items, |i| i.Price > 100 and i.Quantity >= 2)",
      "User.Name = 'alice' or User.Roles[0] = 'admin' or Tags['team'] = 'core'",
      "let {s: Elapsed / 1000} in if s > 5 then 'slow' else 'fast'",
      "Status in_progress = 1",  // refused: a typical mistake, to include the error path
      "count(*) > 10 and percentile(Elapsed, 95) < 250.5",
  };
  return f;
}

// Source bytes of one pass, which callers multiply by the iteration count after the loop, outside
// the timing.
size_t total_bytes() {
  size_t n = 0;
  for (const auto& s : filters()) n += s.size();
  return n;
}

void BM_Tokenize(benchmark::State& state) {
  const auto& f = filters();
  for (auto _ : state) {
    // The result is handed to DoNotOptimize so that the call cannot be dropped as unused;
    // destroying it is timed too.
    for (const auto& s : f) benchmark::DoNotOptimize(tokenize(s));
  }
  // Every entry counts, refused or not: 10 filters over 1,000 iterations are 10,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_Tokenize);

void BM_ParseExpression(benchmark::State& state) {
  const auto& f = filters();
  for (auto _ : state) {
    for (const auto& s : f) benchmark::DoNotOptimize(parse_expression(s));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_ParseExpression);

// Times parsing and lowering together; compare with BM_ParseExpression to estimate the lowering
// alone.
void BM_ParseToIntermediate(benchmark::State& state) {
  const auto& f = filters();
  for (auto _ : state) {
    for (const auto& s : f) {
      auto p = parse_expression(s);
      // A refused expression stops after the parse, yet it still counts as an item below.
      if (p) benchmark::DoNotOptimize(into_intermediate(std::move(*p)));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * f.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_ParseToIntermediate);

void BM_JsonRoundTrip(benchmark::State& state) {
  // Trees are prepared before the loop, so parsing is not timed. Expressions that fail either step
  // are left out, and the item count therefore uses trees.size().
  std::vector<Expression> trees;
  for (const auto& s : filters()) {
    auto p = parse_expression(s);
    if (!p) continue;
    auto e = into_intermediate(std::move(*p));
    if (e) trees.push_back(std::move(*e));
  }
  std::string buf;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& t : trees) {
      buf.clear();
      serialize_json(t, buf);
      // Counts the JSON produced, not the filter text. The sum already spans all iterations, so it
      // is reported below without multiplying.
      bytes += buf.size();
      benchmark::DoNotOptimize(deserialize_json(buf));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * trees.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonRoundTrip);

void BM_TextForm(benchmark::State& state) {
  std::vector<Expression> trees;
  for (const auto& s : filters()) {
    auto p = parse_expression(s);
    if (!p) continue;
    auto e = into_intermediate(std::move(*p));
    if (e) trees.push_back(std::move(*e));
  }
  // One buffer serves all trees, so its growth is not paid again for each one.
  std::string buf;
  for (auto _ : state) {
    for (const auto& t : trees) {
      buf.clear();
      benchmark::DoNotOptimize(display_source(t, buf));
    }
  }
  // Only trees that were built count here, and no byte rate is reported.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * trees.size()));
}
BENCHMARK(BM_TextForm);

}  // namespace

BENCHMARK_MAIN();
