// The reductions in their settings, over 1,000,000 CLEF records (as records_bench.cc):
// - `count(*)`, `sum(Elapsed)` and `mean(Elapsed)` as a reducer over a record scan, beside the
//   record producer alone projecting the same member into a counting sink, in the same run
//   (MB/s of JSON text), each as a reducer boxed over the scan and composed into its stage;
// - `count_distinct(RequestPath)` over the scan beside a boost::unordered_flat_set taking the
//   same keys, already read out of the records, as strings, and beside the same scan feeding a
//   flat set of strings (records/s);
// - `percentile(Elapsed, 95)` over the scan beside a std::map insert loop over the same decimals
//   already read out of the records (records/s).

#include <benchmark/benchmark.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clef_corpus.h"
#include "corpus_records.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/functions/reduction_accumulators.h"
#include "oskel/value/value/decimal.h"

namespace {

using namespace oskel;
using value::RowAnswer;
using value::Value;
using K = queries::ReductionOperation::Kind;

void BM_ScanAlone(benchmark::State& state) {
  const auto& c = corpus();
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    state.PauseTiming();
    auto stream = member_scan(rt.context, "Elapsed");
    CountSink sink;
    state.ResumeTiming();
    auto ran = stream->run_to_completion(sink);
    if (!ran || sink.rows != c.lines.size()) state.SkipWithError("wrong rows");
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_ScanAlone)->Unit(benchmark::kMillisecond);

// One reducer block of the given reductions over the scan of `member`.
std::vector<Value> reduce(queries::QueryRuntime& rt, const char* member,
                          std::vector<queries::Reduction> reductions) {
  std::deque<queries::Block> blocks;
  blocks.push_back(queries::ReducerBlock{std::move(reductions)});
  auto stream = std::move(*queries::link_select_source(
      member_scan(rt.context, member), std::move(blocks), runtime::TaskDescriptor{}, rt));
  CollectSink sink;
  if (!stream->run_to_completion(sink)) return {};
  return std::move(sink.values);
}

// The same reducer block composed into the record producer's stage: the read's first block
// fused with the scan of `member`.
std::vector<Value> reduce_fused(queries::QueryRuntime& rt, const char* member,
                                std::vector<queries::Reduction> reductions) {
  std::deque<queries::Block> blocks;
  blocks.push_back(queries::ReducerBlock{std::move(reductions)});
  queries::SelectRequest request;
  request.sparse_accessors = std::vector<std::vector<std::string>>{{member}};
  request.projection.push_back(parse("col(0)"));
  auto stream = std::move(*queries::link_record_pipeline(
      CorpusSource{&corpus()}, request, std::move(blocks), runtime::TaskDescriptor{}, rt,
      std::nullopt, queries::FirstStage::Fused));
  CollectSink sink;
  if (!stream->run_to_completion(sink)) return {};
  return std::move(sink.values);
}

queries::Reduction reduction(K kind, std::vector<const char*> arguments) {
  queries::Reduction r;
  r.operation = queries::ReductionOperation(kind);
  for (const char* a : arguments) r.arguments.push_back(parse(a));
  return r;
}

// 0 count(*), 1 sum, 2 mean, 3 count, sum and mean in one list; the second argument 0 for the
// reducer boxed over the scan, 1 for the reducer composed into the scan's stage.
void BM_Reducer(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    std::vector<queries::Reduction> list;
    switch (state.range(0)) {
      case 0: list.push_back(reduction(K::Count, {"true"})); break;
      case 1: list.push_back(reduction(K::Sum, {"col(0)"})); break;
      case 2: list.push_back(reduction(K::Mean, {"col(0)"})); break;
      default:
        list.push_back(reduction(K::Count, {"true"}));
        list.push_back(reduction(K::Sum, {"col(0)"}));
        list.push_back(reduction(K::Mean, {"col(0)"}));
    }
    const std::size_t width = list.size();
    auto row = state.range(1) == 0 ? reduce(rt, "Elapsed", std::move(list))
                                   : reduce_fused(rt, "Elapsed", std::move(list));
    if (row.size() != width || row[0].is_absent()) state.SkipWithError("no result");
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_Reducer)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_CountDistinct(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    std::vector<queries::Reduction> list;
    list.push_back(reduction(K::CountDistinct, {"col(0)"}));
    auto row = reduce(rt, "RequestPath", std::move(list));
    if (row.size() != 1) state.SkipWithError("no result");
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_CountDistinct)->Unit(benchmark::kMillisecond);

// The same keys into a flat set of strings, without the scan.
void BM_CountDistinct_FlatSet(benchmark::State& state) {
  const std::vector<Value>& paths = member_values("RequestPath");
  for (auto _ : state) {
    boost::unordered_flat_set<std::string> seen;
    for (const Value& v : paths) seen.emplace(v.as_str());
    benchmark::DoNotOptimize(seen.size());
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_CountDistinct_FlatSet)->Unit(benchmark::kMillisecond);

// The same scan feeding its keys into a flat set of strings: the distinct count as a hand-written
// consumer of the scan would do it, the like-for-like peer of BM_CountDistinct.
struct FlatSetSink final : value::RowSink {
  boost::unordered_flat_set<std::string> seen;
  Result<RowAnswer> push_row(std::span<const Value> row) override {
    if (row[0].is_present()) seen.emplace(row[0].as_str());
    return RowAnswer::Continue;
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&&) override { return RowAnswer::Continue; }
};

void BM_CountDistinct_ScanFlatSet(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    state.PauseTiming();
    auto stream = member_scan(rt.context, "RequestPath");
    FlatSetSink sink;
    state.ResumeTiming();
    auto ran = stream->run_to_completion(sink);
    if (!ran || sink.seen.empty()) state.SkipWithError("no keys");
    benchmark::DoNotOptimize(sink.seen.size());
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_CountDistinct_ScanFlatSet)->Unit(benchmark::kMillisecond);

// The distinct-count accumulator alone over the same keys, without the scan.
void BM_CountDistinct_Accumulator(benchmark::State& state) {
  const std::vector<Value>& paths = member_values("RequestPath");
  for (auto _ : state) {
    value::CountDistinctAccumulator acc;
    for (const Value& v : paths) acc.add(v.view());
    benchmark::DoNotOptimize(acc.count);
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_CountDistinct_Accumulator)->Unit(benchmark::kMillisecond);

void BM_Percentile(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    std::vector<queries::Reduction> list;
    list.push_back(reduction(K::Percentile, {"col(0)", "95"}));
    auto row = reduce(rt, "Elapsed", std::move(list));
    if (row.size() != 1 || row[0].is_absent()) state.SkipWithError("no result");
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_Percentile)->Unit(benchmark::kMillisecond);

// The same decimals into a std::map of counts, without the scan.
void BM_Percentile_MapInsert(benchmark::State& state) {
  const std::vector<Value>& elapsed = member_values("Elapsed");
  for (auto _ : state) {
    std::map<value::Decimal, std::uint64_t, value::DecimalNumericLess> counts;
    for (const Value& v : elapsed) counts[v.as_decimal()] += 1;
    benchmark::DoNotOptimize(counts.size());
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_Percentile_MapInsert)->Unit(benchmark::kMillisecond);

// The percentile accumulator alone over the same decimals, without the scan.
void BM_Percentile_Accumulator(benchmark::State& state) {
  const std::vector<Value>& elapsed = member_values("Elapsed");
  const Value one = Value::decimal(value::Decimal::from_u64(1));
  for (auto _ : state) {
    value::PercentileAccumulator acc;
    for (const Value& v : elapsed) acc.add(v, one);
    benchmark::DoNotOptimize(acc.total());
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_Percentile_Accumulator)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
