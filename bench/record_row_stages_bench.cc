// A record read's first block composed into the record producer's stage against the same block
// boxed over the read (the linker's operator pulling the read's rows through its sink), in the
// same run over the same 1,000,000 CLEF records (as reductions_bench.cc), for each block that has
// a composed form besides the reducers:
// - a transform of two members into two new columns (`StatusCode`, twice `Elapsed`);
// - a distinct over `RequestMethod` (4 keys), over `RequestMethod` and `StatusCode` (8 keys) and
//   over `RequestPath` (about 400,000 keys);
// - a reverse of every record's `StatusCode`, and of the 1 % of records whose `Elapsed` is
//   below 10.
// The second argument is 0 for the boxed block, 1 for the composed one. MB/s of JSON text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "clef_corpus.h"
#include "corpus_records.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/records/record_select.h"

namespace {

using namespace oskel;

queries::FirstStage first_stage(const benchmark::State& state) {
  return state.range(1) == 0 ? queries::FirstStage::Boxed : queries::FirstStage::Fused;
}

// The rows of one read of the corpus with `block` as its first block.
std::size_t run_read(queries::QueryRuntime& rt, const queries::SelectRequest& request,
                     queries::Block block, queries::FirstStage first) {
  std::deque<queries::Block> blocks;
  blocks.push_back(std::move(block));
  auto stream = queries::link_record_pipeline(CorpusSource{&corpus()}, request, std::move(blocks),
                                              runtime::TaskDescriptor{}, rt, std::nullopt, first);
  if (!stream) {
    std::fprintf(stderr, "%s\n", stream.error().full_message().c_str());
    return 0;
  }
  CountSink sink;
  if (auto ran = (*stream)->run_to_completion(sink); !ran) {
    std::fprintf(stderr, "%s\n", ran.error().full_message().c_str());
    return 0;
  }
  return sink.rows;
}

queries::SelectRequest member_read(std::vector<std::vector<std::string>> members) {
  queries::SelectRequest request;
  for (std::size_t i = 0; i < members.size(); ++i) {
    request.projection.push_back(parse("col(" + std::to_string(i) + ")"));
  }
  request.sparse_accessors = std::move(members);
  return request;
}

void BM_Transform(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  const queries::SelectRequest request = member_read({{"Elapsed"}, {"StatusCode"}});
  for (auto _ : state) {
    queries::TransformBlock transform;
    transform.columns.push_back(parse("col(1)"));
    transform.columns.push_back(parse("col(0) * 2"));
    if (run_read(rt, request, std::move(transform), first_stage(state)) != corpus().lines.size()) {
      state.SkipWithError("wrong rows");
    }
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_Transform)->ArgsProduct({{0}, {0, 1}})->Unit(benchmark::kMillisecond);

// 0: distinct `RequestMethod`; 1: `RequestMethod`, `StatusCode`; 2: `RequestPath`.
void BM_Distinct(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  const queries::SelectRequest request =
      state.range(0) == 0   ? member_read({{"RequestMethod"}})
      : state.range(0) == 1 ? member_read({{"RequestMethod"}, {"StatusCode"}})
                            : member_read({{"RequestPath"}});
  for (auto _ : state) {
    queries::DistinctBlock distinct;
    distinct.propagated_cols = request.projection.size();
    for (std::size_t i = 0; i < request.projection.size(); ++i) {
      distinct.on.push_back(parse("col(" + std::to_string(i) + ")"));
    }
    const std::size_t rows = run_read(rt, request, std::move(distinct), first_stage(state));
    const bool right = state.range(0) == 0   ? rows == 4
                       : state.range(0) == 1 ? rows == 8
                                             : rows > 100000;
    if (!right) state.SkipWithError("wrong rows");
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_Distinct)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// 0: every record's `StatusCode`; 1: `StatusCode` and `Elapsed` of the records whose `Elapsed`
// is below 10.
void BM_Reverse(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  queries::SelectRequest request = member_read({{"StatusCode"}});
  if (state.range(0) == 1) {
    request = member_read({{"Elapsed"}, {"StatusCode"}});
    request.condition = parse("col(0) < 10");
    request.projection.clear();
    request.projection.push_back(parse("col(1)"));
    request.projection.push_back(parse("col(0)"));
  }
  for (auto _ : state) {
    const std::size_t rows =
        run_read(rt, request, queries::ReverseBlock{request.projection.size()}, first_stage(state));
    if (rows == 0 || (state.range(0) == 0 && rows != corpus().lines.size())) {
      state.SkipWithError("wrong rows");
    }
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_Reverse)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
