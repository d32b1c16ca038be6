// The windower over 1,000,000 CLEF records (as records_bench.cc), each figure beside a peer doing
// the same work on the same pre-evaluated keys in the same run:
// - `count(*) group by @l` (4 groups) and `count(*) group by Path` (100,000 groups: the number
//   after the request path's last slash) over rows of the pre-evaluated key, beside a
//   boost::unordered_flat_map<std::string, uint64_t> counting the same keys (rows/s);
// - `count(*) group by Elapsed` (about 950,000 groups of a decimal key, the shape of a
//   percentile's partial grouping), beside a boost::unordered_flat_map keyed by the decimal's
//   normalised words (rows/s);
// - `count(*) group by @l, Path` (the same number) over rows of the two pre-evaluated keys,
//   beside a boost::unordered_flat_map keyed by the pair of texts (rows/s);
// - `order by Elapsed desc limit 10` over rows of the pre-evaluated Elapsed, beside
//   std::partial_sort of the same values (rows/s);
// - a full `order by Elapsed` over the same rows, beside copying the rows and std::sort of them
//   (rows/s);
// - `count(*) group by @l` and `order by Elapsed desc limit 10` over the record scan itself,
//   beside the scan alone (MB/s of JSON text).

#include <benchmark/benchmark.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

namespace {

using namespace oskel;
using value::RowAnswer;
using value::StreamStep;
using value::Value;
using K = queries::ReductionOperation::Kind;

// The number after the last slash of every request path: 100,000 distinct keys.
const std::vector<Value>& path_keys() {
  static const std::vector<Value> keys = [] {
    std::vector<Value> out;
    for (const Value& v : member_values("RequestPath")) {
      const std::string_view s = v.as_str();
      out.push_back(Value::string(s.substr(s.rfind('/') + 1)));
    }
    return out;
  }();
  return keys;
}

// Rows of one pre-evaluated value each, 4096 rows per step.
class ValueRows final : public value::RowStream {
 public:
  explicit ValueRows(const std::vector<Value>& values) : values_(values) {}
  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (next_ >= values_.size()) return StreamStep::Finished;
    const std::size_t end = std::min(values_.size(), next_ + 4096);
    for (; next_ < end; ++next_) {
      if (OSKEL_TRY(sink.push_row({&values_[next_], 1})) == RowAnswer::Stop) {
        return StreamStep::Stop;
      }
    }
    return StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }

 private:
  const std::vector<Value>& values_;
  std::size_t next_ = 0;
};

void set_rows_counter(benchmark::State& state, std::size_t rows) {
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(rows),
                         benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
}

// `count(*)` grouped by the first `keys` columns.
queries::Block count_by_first_column(int keys = 1) {
  queries::GroupingBlock g;
  g.key.push_back(parse("col(0)"));
  if (keys > 1) g.key.push_back(parse("col(1)"));
  queries::Reduction r;
  r.operation = queries::ReductionOperation(K::Count);
  r.arguments.push_back(parse("true"));
  std::vector<queries::Reduction> reductions;
  reductions.push_back(std::move(r));
  g.group = queries::Block(queries::ReducerBlock{std::move(reductions)});
  return g;
}

queries::Block sort_by_first_column(queries::SortDirection d, std::optional<uint64_t> limit) {
  queries::SortBlock s{1, {}, limit};
  s.key.push_back(queries::SortKey{parse("col(0)"), d});
  return s;
}

std::size_t run_blocks(queries::QueryRuntime& rt, std::unique_ptr<value::RowStream> source,
                       queries::Block block) {
  std::deque<queries::Block> blocks;
  blocks.push_back(std::move(block));
  auto stream = std::move(*queries::link_select_source(std::move(source), std::move(blocks),
                                                       runtime::TaskDescriptor{}, rt));
  CountSink sink;
  if (!stream->run_to_completion(sink)) return 0;
  return sink.rows;
}

// ---- grouping ----------------------------------------------------------------------------------

const std::vector<Value>& group_keys(int which) {
  if (which == 2) return member_values("Elapsed");
  return which == 0 ? member_values("@l") : path_keys();
}

// 0: by @l, 1: by Path, 2: by Elapsed.
void BM_GroupCount(benchmark::State& state) {
  const std::vector<Value>& keys = group_keys(static_cast<int>(state.range(0)));
  queries::QueryRuntime rt = query_runtime();
  std::size_t groups = 0;
  for (auto _ : state) {
    groups = run_blocks(rt, std::make_unique<ValueRows>(keys), count_by_first_column());
  }
  state.counters["groups"] = static_cast<double>(groups);
  set_rows_counter(state, keys.size());
}
BENCHMARK(BM_GroupCount)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_GroupCount_FlatMap(benchmark::State& state) {
  const std::vector<Value>& keys = group_keys(static_cast<int>(state.range(0)));
  std::size_t groups = 0;
  for (auto _ : state) {
    if (state.range(0) == 2) {
      boost::unordered_flat_map<std::pair<uint64_t, uint64_t>, uint64_t> counts;
      for (const Value& v : keys) {
        const value::Decimal d = v.as_decimal().normalized();
        ++counts[{d.lo(), (uint64_t{d.flags()} << 32) | d.hi()}];
      }
      groups = counts.size();
    } else {
      boost::unordered_flat_map<std::string, uint64_t> counts;
      for (const Value& v : keys) ++counts[std::string(v.as_str())];
      groups = counts.size();
    }
    benchmark::DoNotOptimize(groups);
  }
  state.counters["groups"] = static_cast<double>(groups);
  set_rows_counter(state, keys.size());
}
BENCHMARK(BM_GroupCount_FlatMap)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Rows of the record's @l and the number after its path's last slash.
const std::vector<std::vector<Value>>& level_path_rows() {
  static const std::vector<std::vector<Value>> rows = [] {
    const std::vector<Value>& levels = member_values("@l");
    const std::vector<Value>& paths = path_keys();
    std::vector<std::vector<Value>> out;
    for (std::size_t i = 0; i < std::min(levels.size(), paths.size()); ++i) {
      std::vector<Value> row;
      row.push_back(levels[i].to_owned());
      row.push_back(paths[i].to_owned());
      out.push_back(std::move(row));
    }
    return out;
  }();
  return rows;
}

class PairRows final : public value::RowStream {
 public:
  explicit PairRows(const std::vector<std::vector<Value>>& rows) : rows_(rows) {}
  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (next_ >= rows_.size()) return StreamStep::Finished;
    const std::size_t end = std::min(rows_.size(), next_ + 4096);
    for (; next_ < end; ++next_) {
      if (OSKEL_TRY(sink.push_row(rows_[next_])) == RowAnswer::Stop) return StreamStep::Stop;
    }
    return StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }

 private:
  const std::vector<std::vector<Value>>& rows_;
  std::size_t next_ = 0;
};

// `count(*) group by @l, Path`'s number: two keys per row.
void BM_GroupCountTwoKeys(benchmark::State& state) {
  const auto& rows = level_path_rows();
  queries::QueryRuntime rt = query_runtime();
  std::size_t groups = 0;
  for (auto _ : state) {
    groups = run_blocks(rt, std::make_unique<PairRows>(rows), count_by_first_column(2));
  }
  state.counters["groups"] = static_cast<double>(groups);
  set_rows_counter(state, rows.size());
}
BENCHMARK(BM_GroupCountTwoKeys)->Unit(benchmark::kMillisecond);

// The same pairs counted under their two texts.
void BM_GroupCountTwoKeys_FlatMap(benchmark::State& state) {
  const auto& rows = level_path_rows();
  auto text = [](const Value& v) {
    return v.is_string() ? std::string(v.as_str()) : std::string();
  };
  std::size_t groups = 0;
  for (auto _ : state) {
    boost::unordered_flat_map<std::pair<std::string, std::string>, uint64_t> counts;
    for (const auto& r : rows) ++counts[{text(r[0]), text(r[1])}];
    groups = counts.size();
    benchmark::DoNotOptimize(groups);
  }
  state.counters["groups"] = static_cast<double>(groups);
  set_rows_counter(state, rows.size());
}
BENCHMARK(BM_GroupCountTwoKeys_FlatMap)->Unit(benchmark::kMillisecond);

// ---- sorting -----------------------------------------------------------------------------------

void BM_SortDescLimit10(benchmark::State& state) {
  const std::vector<Value>& elapsed = member_values("Elapsed");
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    const std::size_t rows =
        run_blocks(rt, std::make_unique<ValueRows>(elapsed),
                   sort_by_first_column(queries::SortDirection::Descending, 10));
    if (rows != 10) state.SkipWithError("wrong rows");
  }
  set_rows_counter(state, elapsed.size());
}
BENCHMARK(BM_SortDescLimit10)->Unit(benchmark::kMillisecond);

// The ten greatest of the same values by std::partial_sort over views of them.
void BM_SortDescLimit10_PartialSort(benchmark::State& state) {
  const std::vector<Value>& elapsed = member_values("Elapsed");
  for (auto _ : state) {
    std::vector<const Value*> order;
    order.reserve(elapsed.size());
    for (const Value& v : elapsed) order.push_back(&v);
    std::partial_sort(order.begin(), order.begin() + 10, order.end(),
                      [](const Value* a, const Value* b) { return Value::compare(*a, *b) > 0; });
    benchmark::DoNotOptimize(order[0]);
  }
  set_rows_counter(state, elapsed.size());
}
BENCHMARK(BM_SortDescLimit10_PartialSort)->Unit(benchmark::kMillisecond);

void BM_SortFull(benchmark::State& state) {
  const std::vector<Value>& elapsed = member_values("Elapsed");
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    const std::size_t rows =
        run_blocks(rt, std::make_unique<ValueRows>(elapsed),
                   sort_by_first_column(queries::SortDirection::Ascending, std::nullopt));
    if (rows != elapsed.size()) state.SkipWithError("wrong rows");
  }
  set_rows_counter(state, elapsed.size());
}
BENCHMARK(BM_SortFull)->Unit(benchmark::kMillisecond);

// Owned copies of the same rows, sorted by std::sort on their value.
void BM_SortFull_StdSort(benchmark::State& state) {
  const std::vector<Value>& elapsed = member_values("Elapsed");
  for (auto _ : state) {
    std::vector<std::vector<Value>> rows;
    rows.reserve(elapsed.size());
    for (const Value& v : elapsed) {
      std::vector<Value> row;
      row.push_back(v.to_owned());
      rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return Value::compare(a[0], b[0]) < 0; });
    benchmark::DoNotOptimize(rows.data());
  }
  set_rows_counter(state, elapsed.size());
}
BENCHMARK(BM_SortFull_StdSort)->Unit(benchmark::kMillisecond);

// ---- over the record scan ----------------------------------------------------------------------

void BM_Scan_Alone(benchmark::State& state) {
  const auto& c = corpus();
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    CountSink sink;
    auto ran =
        member_scan(rt.context, state.range(0) == 0 ? "@l" : "Elapsed")->run_to_completion(sink);
    if (!ran || sink.rows != c.lines.size()) state.SkipWithError("wrong rows");
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_Scan_Alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 0: count(*) group by @l, 1: order by Elapsed desc limit 10.
void BM_Scan_Windower(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    const bool grouping = state.range(0) == 0;
    const std::size_t rows =
        run_blocks(rt, member_scan(rt.context, grouping ? "@l" : "Elapsed"),
                   grouping ? count_by_first_column()
                            : sort_by_first_column(queries::SortDirection::Descending, 10));
    if (rows == 0) state.SkipWithError("no rows");
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_Scan_Windower)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
