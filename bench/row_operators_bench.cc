// The row operators in their settings:
// - a record scan over 1,000,000 CLEF records (as records_bench.cc) feeding a Filter block
//   (`StatusCode >= 500`) and a counting sink, beside the record producer alone projecting the
//   same member into the same sink, in the same run (MB/s of JSON text);
// - Distinct over 1,000,000 rows with 10 and with 100,000 different keys, beside a hash set
//   taking the same keys already evaluated, as plain integers and as document values (rows/s);
// - rows through a port channel from a producer thread into a port pipeline, beside a plain
//   mutex-and-deque handoff of the same rows between two threads (rows/s).

#include <benchmark/benchmark.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clef_corpus.h"
#include "corpus_records.h"
#include "oskel/queries/exec/scheduling.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/runtime/channel/registry.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/functions/group_update.h"
#include "oskel/value/functions/inline_list.h"
#include "oskel/value/value/decimal.h"

namespace {

using namespace oskel;
using value::RowAnswer;
using value::StreamStep;
using value::Value;

// ---- scan and filter ----------------------------------------------------------------------------

std::unique_ptr<value::RowStream> status_scan(const runtime::RuntimeExecutionContext& rt) {
  queries::SelectRequest request;
  // The accessor listed first is what col(0) names in the projection, so each row the scan yields
  // holds the StatusCode value alone.
  request.sparse_accessors = std::vector<std::vector<std::string>>{{"StatusCode"}};
  request.projection.push_back(parse("col(0)"));
  auto read = queries::compile_record_read(request);
  return std::move(*queries::make_record_stream(
      CorpusSource{&corpus()}, std::move(*read),
      std::make_unique<runtime::TaskExecutionContext>(rt, runtime::TaskDescriptor{}),
      std::nullopt));
}

// The baseline for BM_ScanFilter: the same scan into the same kind of sink with no block between
// them, so the gap between the two is what the linked Filter block costs.
void BM_ScanProducerAlone(benchmark::State& state) {
  const auto& c = corpus();
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    state.PauseTiming();
    // A stream is used up by one run, so each iteration compiles and builds a new one while the
    // clock is paused. It is destroyed at the end of the body with the clock running, here and in
    // BM_ScanFilter alike, which keeps the two comparable.
    auto stream = status_scan(rt.context);
    CountSink sink;
    state.ResumeTiming();
    auto ran = stream->run_to_completion(sink);
    // The projection drops nothing, so the sink must see one row for each corpus line.
    if (!ran || sink.rows != c.lines.size()) state.SkipWithError("wrong rows");
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_ScanProducerAlone)->Unit(benchmark::kMillisecond);

void BM_ScanFilter(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    state.PauseTiming();
    std::deque<queries::Block> blocks;
    // The scan has already evaluated the member; col(0) here is the scan's single output column,
    // not an accessor into the record.
    blocks.push_back(queries::FilterBlock{1, parse("col(0) >= 500")});
    auto stream = std::move(*queries::link_select_source(status_scan(rt.context), std::move(blocks),
                                                         runtime::TaskDescriptor{}, rt));
    CountSink sink;
    state.ResumeTiming();
    auto ran = stream->run_to_completion(sink);
    // The corpus answers 200 or 404: nothing passes.
    if (!ran || sink.rows != 0) state.SkipWithError("wrong rows");
  }
  set_corpus_counters(state);
}
BENCHMARK(BM_ScanFilter)->Unit(benchmark::kMillisecond);

// ---- distinct -------------------------------------------------------------------------------------

constexpr std::size_t kDistinctRows = 1000000;

// Row i holds the key (i * 7919) mod keys: every key comes up again and again, spread out.
std::vector<std::uint64_t> key_numbers(std::size_t keys) {
  // Since 7919 shares no factor with 10 or 100,000, any run of `keys` consecutive rows holds each
  // key exactly once. With 10 keys the sequence starts 0, 9, 8, 7. The benchmarks compare their
  // distinct count with `keys`, so a new size must be above zero, at most kDistinctRows and no
  // multiple of 7919.
  std::vector<std::uint64_t> out(kDistinctRows);
  for (std::size_t i = 0; i < kDistinctRows; ++i) out[i] = (i * 7919) % keys;
  return out;
}

// Plays a prepared vector of values as a stream of one-column rows. It borrows the vector, which
// must outlive the stream, and its cursor is never rewound, so each run needs a new object.
class KeyRows final : public value::RowStream {
 public:
  explicit KeyRows(const std::vector<Value>* rows) : rows_(rows) {}
  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (next_ >= rows_->size()) return StreamStep::Finished;
    // The row is a view of one element in place, with no copy made here. The cursor moves on
    // before the sink answers, so a row answered with Stop counts as consumed.
    const RowAnswer a = OSKEL_TRY(sink.push_row(std::span<const Value>(&(*rows_)[next_++], 1)));
    return a == RowAnswer::Stop ? StreamStep::Stop : StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    // Finished and Stop both end the loop as success; the caller can tell them apart only by what
    // reached the sink.
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }

 private:
  const std::vector<Value>* rows_;
  std::size_t next_ = 0;
};

void BM_Distinct(benchmark::State& state) {
  const std::size_t keys = static_cast<std::size_t>(state.range(0));
  std::vector<Value> rows;
  rows.reserve(kDistinctRows);
  // The values are built once, ahead of the timed loop, so that the figures leave out the
  // conversion from integers to decimals.
  for (std::uint64_t k : key_numbers(keys))
    rows.push_back(Value::decimal(value::Decimal::from_u64(k)));
  queries::QueryRuntime rt = query_runtime();
  for (auto _ : state) {
    state.PauseTiming();
    queries::DistinctBlock block{1, {}};
    block.on.push_back(parse("col(0)"));
    std::deque<queries::Block> blocks;
    blocks.push_back(std::move(block));
    auto stream = std::move(*queries::link_select_source(
        std::make_unique<KeyRows>(&rows), std::move(blocks), runtime::TaskDescriptor{}, rt));
    CountSink sink;
    state.ResumeTiming();
    auto ran = stream->run_to_completion(sink);
    // The clock stops before the stream is released, so tearing down the state it holds is not
    // part of the figure. Without the explicit reset the destructor would run at the end of the
    // body, with the clock going again.
    state.PauseTiming();
    if (!ran || sink.rows != keys) state.SkipWithError("wrong rows");
    stream.reset();
    // The clock has to be running when the body ends, because the next iteration begins by pausing
    // it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDistinctRows));
}
// With 10 keys each one comes up 100,000 times, so nearly every row is a repeat; with 100,000 keys
// each comes up 10 times and one row in ten is new.
BENCHMARK(BM_Distinct)->Arg(10)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Distinct_FlatSet(benchmark::State& state) {
  const std::size_t keys = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint64_t> numbers = key_numbers(keys);
  for (auto _ : state) {
    // The set starts empty in every iteration, so its growth and its destruction are timed along
    // with the inserts.
    boost::unordered_flat_set<std::uint64_t> seen;
    std::size_t passed = 0;
    // insert reports true only for a key not yet held, so the sum counts the distinct keys.
    for (std::uint64_t k : numbers) passed += seen.insert(k).second;
    benchmark::DoNotOptimize(passed);
    if (passed != keys) state.SkipWithError("wrong rows");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDistinctRows));
}
BENCHMARK(BM_Distinct_FlatSet)->Arg(10)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same flat set over the same keys as values (owned copies of new keys, the grouping keys'
// hash and equality): what a hash set of document values costs without the pipeline around it.
void BM_Distinct_FlatSetOfValues(benchmark::State& state) {
  const std::size_t keys = static_cast<std::size_t>(state.range(0));
  std::vector<Value> rows;
  rows.reserve(kDistinctRows);
  for (std::uint64_t k : key_numbers(keys))
    rows.push_back(Value::decimal(value::Decimal::from_u64(k)));
  for (auto _ : state) {
    boost::unordered_flat_set<value::InlineList, value::GroupKeyHash, value::InlineListEq> seen;
    std::size_t passed = 0;
    for (const Value& v : rows) {
      std::span<const Value> key(&v, 1);
      // The lookup takes the borrowed span, so a repeated key costs no owned copy. With 10 keys
      // only 10 of the 1,000,000 rows reach the insert, which then hashes the key a second time.
      if (seen.contains(key)) continue;
      seen.insert(value::InlineList::owned_copy_of(key));
      ++passed;
    }
    benchmark::DoNotOptimize(passed);
    if (passed != keys) state.SkipWithError("wrong rows");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDistinctRows));
}
BENCHMARK(BM_Distinct_FlatSetOfValues)->Arg(10)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---- channel handoff ------------------------------------------------------------------------------

constexpr int kChannelRows = 200000;

// Both handoff benchmarks build their rows here, on the producer thread and under the clock, so
// row construction weighs equally on each side.
queries::PortRow port_row(int i) {
  queries::PortRow row;
  row.push_back(Value::decimal(value::Decimal::from_u64(static_cast<std::uint64_t>(i))));
  row.push_back(Value::string("GET"));
  return row;
}

void BM_PortChannel(benchmark::State& state) {
  queries::QueryRuntime rt = query_runtime();
  u128 id = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // The runtime outlives the iterations, so each one registers its channel under an id not used
    // before in it.
    const u128 channel = id++;
    (void)runtime::ChannelRegistry::register_channel<queries::PortRow>(
        rt.context, channel, false, queries::port_channel_capacity(std::nullopt), 1);
    // The ends can be looked up only once the channel is registered, and both are taken before the
    // producer starts.
    auto sender = runtime::ChannelRegistry::lookup_sender<queries::PortRow>(rt.context, channel, 0);
    auto receiver =
        runtime::ChannelRegistry::lookup_receiver<queries::PortRow>(rt.context, channel);
    auto stream = queries::port_row_stream(
        std::move(*receiver), runtime::TaskExecutionContext(rt.context, runtime::TaskDescriptor{}));
    CountSink sink;
    state.ResumeTiming();
    // The producer borrows `sender` by reference, so it must be joined before the iteration's
    // locals go away. A failed send ends it early without completing the channel.
    std::thread producer([&] {
      for (int i = 0; i < kChannelRows; ++i) {
        if (!sender->send(port_row(i), 48)) return;
      }
      (void)sender->complete();
    });
    auto ran = stream->run_to_completion(sink);
    producer.join();
    if (!ran || sink.rows != static_cast<std::size_t>(kChannelRows))
      state.SkipWithError("wrong rows");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChannelRows));
}
// The work is spread over two threads, so the rate is taken from wall time; processor time of the
// benchmark thread alone would miss the producer's share.
BENCHMARK(BM_PortChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MutexDequeHandoff(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    // The queue has no bound, so the producer never waits for the consumer.
    std::deque<queries::PortRow> queue;
    bool done = false;
    std::thread producer([&] {
      for (int i = 0; i < kChannelRows; ++i) {
        // The row is built before the lock is taken, which keeps the critical section down to one
        // move into the queue.
        queries::PortRow row = port_row(i);
        {
          std::lock_guard<std::mutex> lock(m);
          queue.push_back(std::move(row));
        }
        cv.notify_one();
      }
      {
        // The flag is set under the mutex. Otherwise it could change between the consumer's test
        // of the predicate and its going to sleep, and the last notification would be lost.
        std::lock_guard<std::mutex> lock(m);
        done = true;
      }
      cv.notify_one();
    });
    std::size_t rows = 0;
    while (true) {
      queries::PortRow row;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !queue.empty() || done; });
        // An empty queue after the wait means that `done` is set. Rows still queued at that moment
        // are drained first, because the loop ends only once nothing is left.
        if (queue.empty()) break;
        row = std::move(queue.front());
        queue.pop_front();
      }
      // Each row has two columns, so this adds one per row, outside the lock.
      rows += !row.empty();
    }
    producer.join();
    if (rows != static_cast<std::size_t>(kChannelRows)) state.SkipWithError("wrong rows");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChannelRows));
}
BENCHMARK(BM_MutexDequeHandoff)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
