// Restriction plus projection over one column span against the row path.
//
// - Columnar: `compute_restriction` of a condition, then the projection of `n` over the mask into
//   a counting consumer (rows per second of the span). Conditions: a dictionary equality (`d`, one
//   of 64 hosts), a split equality (`s`, one of three states or absent), a range on the sorted
//   timestamps (1% of the rows) and a condition no encoding answers (`n % 7 = 3`).
// - RowPath: every row decoded as its record (the whole record and its id projected with no
//   condition), the condition evaluated per row on the record and `n` projected where it holds
//   (goal: columnar at least 5x on the three selective conditions, never slower on the last).
// - Long runs: the projection of a column whose value changes every 4096 rows beside memcpy of
//   the projected values (one `Value` per row) from an array.
//
// The span has OSKEL_BENCH_ROWS rows (10,000,000 by default). Run pinned to one core:
//   taskset -c 2 build/release/bench/columnar_projection_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/column_span/column_span_builder.h"
#include "oskel/columns/project/columnar_projection.h"
#include "oskel/columns/write/presence_dedup.h"
#include "oskel/columns/write/record_columns_builder.h"
#include "oskel/json/tape.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/expr/compiled_expression.h"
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
    std::string tmpl = (fs::temp_directory_path() / "oskel-columnar-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

constexpr std::uint64_t kFirstTimestamp = 1'000'000;

// Records: "d" one of 64 hosts, "s" one of three states or absent, "n" a random integer, "r" a
// value that changes every 4096 rows; timestamps ascend by 10.
const bytes::ColumnSpanHandle& span() {
  static const std::unique_ptr<bytes::ColumnSpanHandle> handle = [] {
    const std::uint64_t rows = bench_rows();
    std::mt19937_64 rng(7);
    RecordColumnsBuilder builder;
    json::JsonScanner scanner;
    static const char* kStates[] = {"ok", "warn", "fail"};
    for (std::uint64_t i = 0; i < rows; ++i) {
      std::string doc = "{\"d\":\"host-" + std::to_string(rng() % 64) + ".example\"";
      if (rng() % 8 != 0) doc += ",\"s\":\"" + std::string(kStates[rng() % 3]) + "\"";
      doc += ",\"n\":" + std::to_string(rng() % 1000000);
      doc += ",\"r\":" + std::to_string(i / 4096) + "}";
      const json::ScannedJsonText scanned = json::parse_json_object_text(doc, scanner);
      (void)builder.add_record(i, kFirstTimestamp + 10 * i, scanned);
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

std::string condition_text(int which) {
  switch (which) {
    case 0: return "d = 'host-7.example'";
    case 1: return "s = 'fail'";
    case 2: {
      const std::uint64_t end = kFirstTimestamp + 10 * (bench_rows() / 100);
      return "timestamp(id()) < " + std::to_string(end);
    }
    default: return "n % 7 = 3";
  }
}

struct Counter {
  std::uint64_t rows = 0;
  std::uint64_t sum = 0;
  Result<RowAnswer> consume(std::span<const Value> row) {
    ++rows;
    if (row[0].is_decimal()) sum += static_cast<std::uint64_t>(row[0].as_decimal().scale());
    return RowAnswer::Continue;
  }
};

struct Task {
  runtime::RuntimeExecutionContext runtime = runtime::RuntimeExecutionContext::standalone();
  runtime::TaskExecutionContext task{runtime, runtime::TaskDescriptor{}};
};

void BM_Columnar(benchmark::State& state) {
  const bytes::ColumnSpanHandle& s = span();
  const std::uint64_t rows = bench_rows();
  const std::string text = condition_text(static_cast<int>(state.range(0)));
  Task t;
  std::uint64_t out = 0;
  for (auto _ : state) {
    ColumnSpanReadContext context(s);
    auto mask = compute_restriction(t.task, context, parse(text), IdBound::unbounded(),
                                    IdBound::unbounded());
    if (!mask) {
      state.SkipWithError(mask.error().full_message().c_str());
      return;
    }
    Counter c;
    std::vector<expr::Expression> projection;
    projection.push_back(parse("n"));
    auto done = compute_projection(t.task, context, std::move(projection), std::move(*mask), c);
    if (!done) state.SkipWithError(done.error().full_message().c_str());
    out = c.rows;
    benchmark::DoNotOptimize(c.sum);
  }
  state.SetLabel(text);
  state.counters["selected"] = static_cast<double>(out);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_Columnar)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Each row's record and id, the condition over them, and `n` of the record where it holds.
struct RowPathConsumer {
  const expr::CompiledExpression* condition;
  const expr::CompiledExpression* projection;
  std::uint64_t rows = 0;
  std::uint64_t sum = 0;
  Result<RowAnswer> consume(std::span<const Value> row) {
    value::ValueSlots slots;
    slots.push_missing(3);
    slots.set(0, row[1].view());
    slots.set(1, row[0].view());
    const Value holds = condition->evaluate_with_slots(std::move(slots), std::nullopt, {});
    if (holds.is_present() && holds.is_bool() && holds.as_bool()) {
      value::ValueSlots p;
      p.push_missing(3);
      p.set(1, row[0].view());
      const Value n = projection->evaluate_with_slots(std::move(p), std::nullopt, {});
      ++rows;
      if (n.is_decimal()) sum += static_cast<std::uint64_t>(n.as_decimal().scale());
    }
    return RowAnswer::Continue;
  }
};

void BM_RowPath(benchmark::State& state) {
  const bytes::ColumnSpanHandle& s = span();
  const std::uint64_t rows = bench_rows();
  const std::string text = condition_text(static_cast<int>(state.range(0)));
  const expr::CompiledExpression condition = *expr::link_and_compile_optimized(parse(text));
  const expr::CompiledExpression projection = *expr::link_and_compile_optimized(parse("n"));
  Task t;
  std::uint64_t out = 0;
  for (auto _ : state) {
    ColumnSpanReadContext context(s);
    std::vector<CompiledColumnExpression> record;
    record.push_back(*compile_projection_expression(parse("this()")));
    record.push_back(*compile_projection_expression(parse("id()")));
    RowPathConsumer c{&condition, &projection};
    const RowMask all = RowMask::all(rows);
    auto done =
        project_chunks(t.task, context, std::span<const CompiledColumnExpression>(record), all, c);
    if (!done) state.SkipWithError(done.error().full_message().c_str());
    out = c.rows;
    benchmark::DoNotOptimize(c.sum);
  }
  state.SetLabel(text);
  state.counters["selected"] = static_cast<double>(out);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_RowPath)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The values of `r` (long runs) at every row.
struct Copier {
  std::vector<Value>* out;
  std::size_t at = 0;
  Result<RowAnswer> consume(std::span<const Value> row) {
    (*out)[at++] = row[0].view();
    return RowAnswer::Continue;
  }
};

void BM_ProjectLongRuns(benchmark::State& state) {
  const bytes::ColumnSpanHandle& s = span();
  const std::uint64_t rows = bench_rows();
  Task t;
  std::vector<Value> out(rows);
  for (auto _ : state) {
    ColumnSpanReadContext context(s);
    std::vector<expr::Expression> projection;
    projection.push_back(parse("r"));
    Copier c{&out};
    auto done = compute_projection(t.task, context, std::move(projection), RowMask::all(rows), c);
    if (!done) state.SkipWithError(done.error().full_message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_ProjectLongRuns)->Unit(benchmark::kMillisecond);

void BM_MemcpyValues(benchmark::State& state) {
  const std::uint64_t rows = bench_rows();
  std::vector<Value> in(rows);
  for (std::uint64_t i = 0; i < rows; ++i)
    in[i] = Value::decimal(value::Decimal::from_u64(i / 4096));
  std::vector<Value> out(rows);
  for (auto _ : state) {
    std::memcpy(static_cast<void*>(out.data()), in.data(), rows * sizeof(Value));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_MemcpyValues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
