// Record producers over raw CLEF records: a read whose condition and projection take two
// members of every record as raw-JSON columns (`StatusCode = 404`, projecting `@l` and the id),
// run through the record pipeline stream, beside a well-known vectorised JSON library's
// on-demand reader extracting the same members in the same run. Records per second and MB/s in
// 10^6 bytes of JSON text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clef_corpus.h"
#include "corpus_records.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/json/dataframe.h"

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace oskel;

// Call this after the timing loop, when iterations() holds the final count. The products are
// totals for the whole run, and kIsRate makes the library divide them by the measured time: 10
// iterations over a 50,000,000-byte corpus in 2 s give 500 / 2 = 250 MB/s.
void set_counters(benchmark::State& state) {
  const auto& c = corpus();
  const double n = static_cast<double>(state.iterations());
  state.counters["MB/s"] =
      benchmark::Counter(n * static_cast<double>(c.bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["records/s"] =
      benchmark::Counter(n * static_cast<double>(c.lines.size()), benchmark::Counter::kIsRate,
                         benchmark::Counter::OneK::kIs1000);
}

// Reads rows by position: row[1] has to be the `@l` column, so the order of the projections in the
// benchmark below matters. Encoded rows are accepted but not counted, so rows arriving that way
// would make the final row check fail.
struct LevelBytesSink final : value::RowSink {
  std::size_t rows = 0;
  std::size_t level_bytes = 0;
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    ++rows;
    if (row[1].is_string()) level_bytes += row[1].as_str().size();
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
};

std::size_t expected_rows() {
  std::size_t n = 0;
  // Adds 0 or 1 per line. This is a plain text search, so it agrees with the parsed condition only
  // while the corpus writes the member without a space after the colon and has no longer number
  // starting with 404.
  for (const auto& l : corpus().lines) n += l.find("\"StatusCode\":404") != std::string_view::npos;
  return n;
}

void BM_RecordProducer_Oskel(benchmark::State& state) {
  const auto& c = corpus();
  const std::size_t expected = expected_rows();
  auto rt = runtime::RuntimeExecutionContext::standalone();
  for (auto _ : state) {
    // Building and compiling the request stay off the clock; only the run itself is timed. Stream
    // and sink are new in each iteration, so the row count starts from zero.
    state.PauseTiming();
    queries::SelectRequest request;
    // The position in this list is the column number: col(0) is `StatusCode` and col(1) is `@l`.
    request.sparse_accessors = std::vector<std::vector<std::string>>{{"StatusCode"}, {"@l"}};
    request.condition = parse("col(0) = 404");
    request.projection.push_back(parse("id()"));
    request.projection.push_back(parse("col(1)"));
    auto read = queries::compile_record_read(request);
    auto stream = queries::make_record_stream(
        CorpusSource{&c}, std::move(*read),
        std::make_unique<runtime::TaskExecutionContext>(rt, runtime::TaskDescriptor{}),
        std::nullopt);
    LevelBytesSink sink;
    state.ResumeTiming();
    auto ran = (*stream)->run_to_completion(sink);
    benchmark::DoNotOptimize(sink.level_bytes);
    if (!ran || sink.rows != expected) state.SkipWithError("wrong rows");
  }
  set_counters(state);
}
BENCHMARK(BM_RecordProducer_Oskel)->Unit(benchmark::kMillisecond);

#ifdef OSKEL_BENCH_HAVE_SIMDJSON
void BM_RecordProducer_SimdjsonOnDemand(benchmark::State& state) {
  const auto& c = corpus();
  const std::size_t expected = expected_rows();
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::size_t rows = 0;
    std::size_t level_bytes = 0;
    std::uint64_t id = 0;
    for (const auto& l : c.lines) {
      // Counted before any `continue`, so skipped records also use up an id, and the first record
      // has id 1.
      ++id;
      // The third argument is the capacity counted from l.data(), because the parser reads in
      // blocks that may run past the end of the record.
      auto doc = parser.iterate(l.data(), l.size(), l.size() + readable_after(c, l));
      simdjson::ondemand::object obj;
      if (doc.get_object().get(obj) != simdjson::SUCCESS) continue;
      // Members in any order, as the raw-JSON columns find them.
      std::string_view level;
      int64_t status = 0;
      bool have_status = false;
      if (obj.find_field_unordered("StatusCode").get_int64().get(status) == simdjson::SUCCESS)
        have_status = true;
      if (!have_status || status != 404) continue;
      // A 404 record without a string `@l` is not counted here, whereas the sink above counts the
      // row and adds no bytes. Both checks against `expected` hold only if every matching record
      // has a string level.
      if (obj.find_field_unordered("@l").get_string().get(level) != simdjson::SUCCESS) continue;
      ++rows;
      level_bytes += level.size();
      benchmark::DoNotOptimize(id);
    }
    benchmark::DoNotOptimize(level_bytes);
    if (rows != expected) state.SkipWithError("wrong rows");
  }
  set_counters(state);
}
BENCHMARK(BM_RecordProducer_SimdjsonOnDemand)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
