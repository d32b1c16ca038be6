// Per-row overhead of linked operator chains: Filter, then Filter → Transform, then
// Filter → Transform → Limit, then Filter → Transform → Limit → Count, each linked over an
// in-memory source of 100,000 rows of two numbers, beside a hand-written loop that calls the same
// compiled expressions on the same rows. Rows per second; the ratio of the two is the chain's
// overhead (goal: at most 1.25 times the loop's time with all four stages).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "oskel/queries/linker/compiled_block.h"
#include "oskel/queries/linker/link.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/value/expr/constant.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/row_stream.h"
#include "memory_rows.h"

namespace {

using namespace oskel;
using value::Value;

// Serves as both the source's row count and the limit of the Limit stage. At most kRows rows can
// pass the filter, so the limit never cuts the input short and its bookkeeping is what gets
// measured.
constexpr std::size_t kRows = 100'000;
constexpr const char* kCondition = "col(0) > 5";
constexpr const char* kColumns[] = {"col(0) + col(1)", "col(1)"};
constexpr const char* kCounted = "col(0)";

// Precondition: the text is a valid expression. Callers pass only the constants above.
expr::Expression parse(std::string_view text) {
  return std::move(*expr::into_intermediate(std::move(*expr::parse_expression(text))));
}

expr::CompiledExpression compiled(std::string_view text) {
  return std::move(*queries::compile_row_expression(parse(text)));
}

const std::vector<std::vector<Value>>& rows() { return numbered_rows<kRows>(); }
using Rows = MemoryRows<kRows>;

// Answers Continue to every row, so the sink never ends a run early. Summing the row widths makes
// the result depend on each row received.
struct CountSink final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    ++rows;
    width += row.size();
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
  std::size_t rows = 0;
  std::size_t width = 0;
};

// Stages are cumulative: 3 gives Filter, Transform and Limit. Every call builds new blocks because
// linking takes them over.
std::deque<queries::Block> blocks(int stages) {
  std::deque<queries::Block> b;
  b.push_back(queries::FilterBlock{2, parse(kCondition)});
  if (stages >= 2) {
    queries::TransformBlock t;
    for (const char* c : kColumns) t.columns.push_back(parse(c));
    b.push_back(std::move(t));
  }
  if (stages >= 3) b.push_back(queries::LimitBlock{2, kRows});
  if (stages >= 4) {
    queries::Reduction r;
    // This column index refers to the Transform's output, not to the source row: a source row (6,
    // 1) arrives here as (7, 1), so col(0) is 7.
    r.arguments.push_back(parse(kCounted));
    r.operation = queries::ReductionOperation(queries::ReductionOperation::Kind::Count);
    b.push_back(queries::ReducerBlock{{std::move(r)}});
  }
  return b;
}

void BM_LinkedChain(benchmark::State& state) {
  const int stages = static_cast<int>(state.range(0));
  const queries::QueryRuntime rt{runtime::Namespace::create(),
                                 runtime::RuntimeExecutionContext::standalone(), std::nullopt};
  (void)rows();
  for (auto _ : state) {
    // A run uses up its source, so each iteration links a new chain, with the clock stopped to
    // leave the linking out of the result.
    state.PauseTiming();
    auto stream = queries::link_select_source(std::make_unique<Rows>(), blocks(stages),
                                              runtime::TaskDescriptor{}, rt);
    CountSink sink;
    state.ResumeTiming();
    if (!stream || !(*stream)->run_to_completion(sink)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(sink.width);
  }
  // Counts the rows the source offers, not those that pass the filter, so the rates of all stage
  // counts and of the hand loop share one base.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LinkedChain)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

// The same work by hand: the same compiled expressions, the same row count and limit checks.
void BM_HandLoop(benchmark::State& state) {
  const int stages = static_cast<int>(state.range(0));
  expr::CompiledExpression condition = compiled(kCondition);
  std::vector<expr::CompiledExpression> columns;
  for (const char* c : kColumns) columns.push_back(compiled(c));
  expr::CompiledExpression counted = compiled(kCounted);
  const auto& r = rows();
  // Reused for every row: clear keeps the capacity, so later rows need no new allocation.
  std::vector<Value> out;
  for (auto _ : state) {
    std::size_t passed = 0;
    std::size_t width = 0;
    std::uint64_t count = 0;
    for (const auto& row : r) {
      const Value c = condition.evaluate(std::nullopt, row);
      // A condition result that is not a boolean drops the row, and as_bool is reached only for
      // booleans.
      if (!(c.is_bool() && c.as_bool())) continue;
      std::span<const Value> next = row;
      if (stages >= 2) {
        out.clear();
        for (const auto& e : columns) out.push_back(e.evaluate(std::nullopt, row));
        // Taken after the last push_back, since growing the vector could move its elements. The
        // view holds until the next row clears it.
        next = out;
      }
      // Checked before the row is counted, so exactly kRows rows could pass.
      if (stages >= 3 && passed >= kRows) break;
      ++passed;
      if (stages >= 4) {
        if (counted.evaluate(std::nullopt, next).is_present()) ++count;
      } else {
        width += next.size();
      }
    }
    // With four stages only count changes, with fewer only width, so both are kept alive.
    benchmark::DoNotOptimize(width);
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandLoop)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
