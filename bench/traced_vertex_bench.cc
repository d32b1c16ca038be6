// The cost of vertex tracing on a small query: one vertex that filters 1,000 in-memory rows and
// counts them, run (1) untraced: linked and run to completion into its sink; (2) unsampled: the
// same through the job runner with an unsampled trace context (task context under the span id,
// trace context scope, row counting, statistics published); (3) sampled: the same with a sampled
// context heard by a bound analyzer buffer, which builds the vertex description and emits one
// span event. Goal: unsampled within
// 1.01 times untraced.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "oskel/queries/exec/traced_vertex.h"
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

constexpr std::size_t kRows = 1'000;

expr::Expression parse(std::string_view text) {
  return std::move(*expr::into_intermediate(std::move(*expr::parse_expression(text))));
}

const std::vector<std::vector<Value>>& rows() { return numbered_rows<kRows>(); }
using Rows = MemoryRows<kRows>;

struct CountSink final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    rows += row.size();
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
  std::size_t rows = 0;
};

std::deque<queries::Block> blocks() {
  std::deque<queries::Block> b;
  b.push_back(queries::FilterBlock{2, parse("col(0) % 3 = 1")});
  queries::Reduction r;
  r.arguments.push_back(parse("col(1)"));
  r.operation = queries::ReductionOperation(queries::ReductionOperation::Kind::Count);
  b.push_back(queries::ReducerBlock{{std::move(r)}});
  return b;
}

const queries::QueryRuntime& query_runtime() {
  static const queries::QueryRuntime rt{
      runtime::Namespace::create(), runtime::RuntimeExecutionContext::standalone(), std::nullopt};
  return rt;
}

Result<std::unique_ptr<value::RowStream>> link(const runtime::TaskDescriptor& task) {
  return queries::link_select_source(std::make_unique<Rows>(), blocks(), task, query_runtime());
}

void BM_Untraced(benchmark::State& state) {
  (void)rows();
  for (auto _ : state) {
    CountSink sink;
    auto stream = link(runtime::TaskDescriptor{});
    if (!stream || !(*stream)->run_to_completion(sink)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(sink.rows);
  }
}

void run_job(benchmark::State& state, bool sampled) {
  (void)rows();
  const queries::QueryRuntime& rt = query_runtime();
  const queries::DiagnosticContextData ctx{0x1234, 7, 9, sampled};
  const queries::RootVertex described{queries::ScalarVertexInput{}, blocks()};
  for (auto _ : state) {
    CountSink sink;
    Result<void> r = queries::run_vertex_job_traced(
        ctx, queries::kLocationLocal, rt.context,
        [&] { return queries::describe_vertex(described.input, described.blocks); },
        [&] {
          return queries::run_vertex_task(rt.context, runtime::TaskDescriptor{}, ctx, link, sink);
        });
    if (!r) state.SkipWithError("failed");
    benchmark::DoNotOptimize(sink.rows);
  }
}

void BM_Unsampled(benchmark::State& state) { run_job(state, false); }
// A bound buffer that keeps nothing: the span is described and its event built and emitted.
void BM_Sampled(benchmark::State& state) {
  runtime::analyzer_buffer::set(std::make_shared<runtime::AnalyzerBuffer>());
  run_job(state, true);
  runtime::analyzer_buffer::clear();
}

BENCHMARK(BM_Untraced)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unsampled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sampled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Untraced)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unsampled)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
