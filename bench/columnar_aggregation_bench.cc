// Reducer and grouping blocks computed on the columns of one column span (`compute_aggregation`
// over the whole span into a counting consumer): rows per second of the span for
//   0 count(1)                                  3 count(1), sum(x) group by k (10 values)
//   1 sum(x)                                    4 count(1), sum(x) group by g (100,000 values)
//   2 min(x), max(x)
// and, to tell the passes apart, 5 sum(x) group by k, 6 count(1) group by k, 7 sum(x) group by g.
// The data are made by formulas of the row number i, the same ones that
// bench/columnar_aggregation_duckdb.mjs uses to fill DuckDB's table:
//   x = (i * 2654435761) % 1000000, k = 'host-' || (i * 7) % 10, g = (i * 40503) % 100000,
// and the same numbers of key values with the rows of one value side by side (8, 9):
//   kc = 'host-' || i * 10 // rows, gc = i * 100000 // rows.
// The span has OSKEL_BENCH_ROWS rows (10,000,000 by default). Run pinned to one core:
//   taskset -c 2 build/release/bench/columnar_aggregation_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/columns/aggregate/columnar_aggregation.h"
#include "oskel/columns/write/presence_dedup.h"
#include "oskel/columns/write/record_columns_builder.h"
#include "oskel/json/tape.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"

namespace {

using namespace oskel;
using namespace oskel::columns;
namespace fs = std::filesystem;
using value::Value;

std::uint64_t bench_rows() {
  if (const char* env = std::getenv("OSKEL_BENCH_ROWS")) return std::strtoull(env, nullptr, 10);
  return 10'000'000;
}

fs::path scratch_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "oskel-aggregation-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

const bytes::ColumnSpanHandle& span() {
  static const std::unique_ptr<bytes::ColumnSpanHandle> handle = [] {
    const std::uint64_t rows = bench_rows();
    RecordColumnsBuilder builder;
    json::JsonScanner scanner;
    for (std::uint64_t i = 0; i < rows; ++i) {
      std::string doc = "{\"x\":" + std::to_string((i * 2654435761ull) % 1000000);
      doc += ",\"k\":\"host-" + std::to_string((i * 7) % 10) + "\"";
      doc += ",\"g\":" + std::to_string((i * 40503) % 100000);
      doc += ",\"kc\":\"host-" + std::to_string(i * 10 / rows) + "\"";
      doc += ",\"gc\":" + std::to_string(i * 100000 / rows) + "}";
      const json::ScannedJsonText scanned = json::parse_json_object_text(doc, scanner);
      (void)builder.add_record(i, 1'000'000 + 10 * i, scanned);
    }
    auto columns = std::move(builder).finish();
    const fs::path target = scratch_dir() / "span.cols";
    auto b = bytes::ColumnSpanBuilder::create(target.string() + ".tmp");
    PresenceDedupTable dedup;
    (void)write_record_columns(std::move(*columns), *b, dedup);
    (void)std::move(*b).finish(target);
    return std::make_unique<bytes::ColumnSpanHandle>(*bytes::ColumnSpanHandle::open(target));
  }();
  return *handle;
}

expr::Expression parse(const std::string& text) {
  return std::move(*expr::into_intermediate(std::move(*expr::parse_expression(text))));
}

struct Query {
  const char* label;
  std::vector<const char*> keys;
  std::vector<std::pair<ColumnReductionOperation, const char*>> reductions;
};

const Query& query(int which) {
  using Op = ColumnReductionOperation;
  static const Query kQueries[] = {
      {"count(1)", {}, {{Op::Count, "1"}}},
      {"sum(x)", {}, {{Op::Sum, "x"}}},
      {"min(x), max(x)", {}, {{Op::Min, "x"}, {Op::Max, "x"}}},
      {"count(1), sum(x) group by k", {"k"}, {{Op::Count, "1"}, {Op::Sum, "x"}}},
      {"count(1), sum(x) group by g", {"g"}, {{Op::Count, "1"}, {Op::Sum, "x"}}},
      // The parts of the grouped queries: answered from the key's value masks alone, and by
      // merging runs alone.
      {"sum(x) group by k", {"k"}, {{Op::Sum, "x"}}},
      {"count(1) group by k", {"k"}, {{Op::Count, "1"}}},
      {"sum(x) group by g", {"g"}, {{Op::Sum, "x"}}},
      // The same keys with the rows of one key value side by side.
      {"count(1), sum(x) group by kc", {"kc"}, {{Op::Count, "1"}, {Op::Sum, "x"}}},
      {"count(1), sum(x) group by gc", {"gc"}, {{Op::Count, "1"}, {Op::Sum, "x"}}},
  };
  return kQueries[which];
}

struct Counter {
  std::uint64_t groups = 0;
  std::uint64_t scales = 0;
  Result<RowAnswer> consume(std::span<const Value> row) {
    ++groups;
    for (const Value& v : row)
      if (v.is_decimal()) scales += static_cast<std::uint64_t>(v.as_decimal().scale());
    return RowAnswer::Continue;
  }
};

struct Task {
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext task{runtime, runtime::TaskDescriptor{}};
};

void BM_ColumnarAggregation(benchmark::State& state) {
  const bytes::ColumnSpanHandle& s = span();
  const std::uint64_t rows = bench_rows();
  const Query& q = query(static_cast<int>(state.range(0)));
  Task t;
  std::uint64_t groups = 0;
  for (auto _ : state) {
    ColumnSpanReadContext context(s);
    std::vector<expr::Expression> keys;
    for (const char* k : q.keys) keys.push_back(parse(k));
    std::vector<ColumnReduction> reductions;
    for (const auto& [op, arg] : q.reductions) {
      ColumnReduction r;
      r.arguments.push_back(parse(arg));
      r.operation = op;
      reductions.push_back(std::move(r));
    }
    Counter c;
    auto done = compute_aggregation(t.task, context, std::move(keys), std::move(reductions),
                                    RowMask::all(rows), c);
    if (!done) {
      state.SkipWithError(done.error().full_message().c_str());
      return;
    }
    groups = c.groups;
    benchmark::DoNotOptimize(c.scales);
  }
  state.SetLabel(q.label);
  state.counters["groups"] = static_cast<double>(groups);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_ColumnarAggregation)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
