// The record pipelines of the query engine over an event stream of about a million events
// ({"n": i, "StatusCode": 200 or 500, ...}, a fifth of them 500), coalesced into stable spans:
//
// - `delete from stream where StatusCode >= 500` run as a query (planner, deleting stage, the
//   stream's deleter) against the stream's deleter driven by a loop written by hand with the same
//   record test; each iteration deletes from a fresh copy of the store (copied outside the
//   timing). Goal: the query at 0.9 of the loop's rate or better.
// - `select count(*) from stream where StatusCode >= 500` read serially through the stream's
//   select with the count fused into the record producer against the same read with the count
//   as a boxed reducer over the producer's rows. The fused form is kept where it is 1.1 times as
//   fast or more.
//
// Both report events per second. Run pinned, one repetition:
//   taskset -c 2 build/release/bench/record_pipeline_bench
// OSKEL_BENCH_EVENTS sets the number of events (default 1,048,576).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/oskel/tables/stream_object_select.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/records/record_delete.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/delete_json_records.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/json/write.h"

namespace {

using namespace oskel;
namespace fs = std::filesystem;

constexpr std::uint64_t kTick = 300'000'000;
constexpr int kTicks = 16;

int events() {
  static const int n = [] {
    const char* s = std::getenv("OSKEL_BENCH_EVENTS");
    return s != nullptr ? std::atoi(s) : 1 << 20;
  }();
  return n;
}
int doomed() {
  int n = 0;
  for (int i = 0; i < events(); ++i) n += i % 5 == 0;
  return n;
}

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "oskel-record-pipeline-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

assembly::StoreNamespaceOptions options(const fs::path& dir) {
  assembly::StoreNamespaceOptions o;
  o.worker_threads = 2;
  o.store_path = dir / "s.oskel";
  return o;
}

struct Rows final : value::RowSink {
  Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
    ++rows;
    if (row.size() == 1) text = value::write_json_string(row[0]);
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    ++rows;
    return value::RowAnswer::Continue;
  }
  std::uint64_t rows = 0;
  std::string text;
};

Result<std::vector<std::string>> run(const runtime::NamespaceHandle& store, std::string_view text) {
  query::RunningQuery q = OSKEL_TRY(query::begin_query(store, text, runtime::CancellationToken()));
  Rows sink;
  while (OSKEL_TRY(q.run_step(sink)) != value::StreamStep::Finished) {}
  return std::vector<std::string>{sink.text};
}

// The master store, written and coalesced once.
const fs::path& master() {
  static const fs::path dir = [] {
    const fs::path d = bench_dir() / "master";
    fs::create_directories(d);
    auto store = assembly::StoreNamespace::open(options(d));
    if (!store) std::abort();
    auto id = (*store)->resolve_name("stream");
    if (!id) std::abort();
    const int per_tick = (events() + kTicks - 1) / kTicks;
    std::string text;
    for (int t = 0, n = 0; t < kTicks; ++t) {
      auto taken = (*store)->take_by_id<runtime::WriteJsonRecordsCapability>(*id);
      if (!taken) std::abort();
      auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
      runtime::WriteTransaction txn;
      for (int i = 0; i < per_tick && n < events(); ++i, ++n) {
        text =
            "{\"@t\":\"2026-01-01T00:00:00Z\",\"@mt\":\"request {Path} answered {StatusCode}\","
            "\"Path\":\"/items/" +
            std::to_string(n % 1000) + "\",\"StatusCode\":" + (n % 5 == 0 ? "500" : "200") +
            ",\"Elapsed\":" + std::to_string(n % 97) + "}";
        if (!w.write_validating(txn, text, make_u128((t + 1) * kTick, 0))) std::abort();
      }
      if (!txn.commit_enlistments()) std::abort();
    }
    if (!run(*store, "exec sp_force_coalesce_all()")) std::abort();
    assembly::StoreNamespace::close(*store);
    return d;
  }();
  return dir;
}

// A fresh copy of the master store, opened.
runtime::NamespaceHandle fresh_copy() {
  const fs::path work = bench_dir() / "work";
  fs::remove_all(work);
  fs::copy(master(), work, fs::copy_options::recursive);
  auto store = assembly::StoreNamespace::open(options(work));
  if (!store) std::abort();
  return std::move(*store);
}

// The innermost level of a planned statement.
queries::QueryPlan innermost(const runtime::NamespaceHandle& store, std::string_view text) {
  auto parsed = queries::parse_query(text);
  if (!parsed) std::abort();
  auto planned = queries::plan(std::move(*parsed), store);
  if (!planned) std::abort();
  queries::QueryPlan level = std::move(planned->plan);
  while (auto* layer = std::get_if<queries::LayerInput>(&level.input)) {
    queries::QueryPlan inner = std::move(*layer->plan);
    level = std::move(inner);
  }
  return level;
}

constexpr std::string_view kDelete = "delete from stream where StatusCode >= 500";
constexpr std::string_view kCount = "select count(*) from stream where StatusCode >= 500";

std::string check_left(const runtime::NamespaceHandle& store) {
  auto left = run(store, "select count(*) from stream");
  if (!left) return left.error().message();
  if (left->front() != std::to_string(events() - doomed())) return "the wrong events were deleted";
  return {};
}

void BM_DeleteQuery(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    runtime::NamespaceHandle store = fresh_copy();
    state.ResumeTiming();
    auto deleted = run(store, kDelete);
    state.PauseTiming();
    std::string failed = deleted ? check_left(store) : deleted.error().message();
    assembly::StoreNamespace::close(store);
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * events());
}

// The same deletion: the planned condition compiled as the query compiles it, the stream's
// deleter taken as the query takes it, driven by a plain loop.
void BM_DeleteHandLoop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    runtime::NamespaceHandle store = fresh_copy();
    queries::QueryPlan level = innermost(store, kDelete);
    auto& del = std::get<queries::DeleteInput>(level.input);
    runtime::TaskExecutionContext task(runtime::RuntimeExecutionContext::standalone(),
                                       runtime::TaskDescriptor{});
    auto test = queries::compile_record_test(
        del.condition, del.sparse_accessors.value_or(std::vector<std::vector<std::string>>{}),
        queries::RecordTask{&task, std::nullopt});
    if (!test) std::abort();
    auto id = store->resolve_name("stream");
    auto spec = std::make_shared<const queries::QueryDeleteSpecification>(
        del.bounds, std::move(del.directives));
    state.ResumeTiming();
    auto taken = store->take_by_id<runtime::DeleteJsonRecordsCapability>(*id, spec);
    if (!taken) std::abort();
    auto& ops = dynamic_cast<tables::StreamDeleteOperations&>(**taken);
    for (;;) {
      auto more = ops.run_records(
          [&](u128 key, std::optional<std::string_view> text) -> Result<bytes::DeleteDecision> {
            return text && queries::deleter_record_matches(*test, key, *text)
                       ? bytes::DeleteDecision::Delete
                       : bytes::DeleteDecision::Keep;
          });
      if (!more) std::abort();
      if (!*more) break;
    }
    if (!ops.finish()) std::abort();
    taken->reset();
    state.PauseTiming();
    std::string failed = check_left(store);
    assembly::StoreNamespace::close(store);
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * events());
}

// One serial read of the whole stream with the count as its first block.
void count_read(benchmark::State& state, queries::FirstStage first) {
  auto opened = assembly::StoreNamespace::open(options(master()));
  if (!opened) std::abort();
  runtime::NamespaceHandle store = std::move(*opened);
  queries::QueryPlan level = innermost(store, kCount);
  auto& read = std::get<queries::ReadInput>(level.input);
  const std::string expected = std::to_string(doomed());
  const queries::QueryRuntime rt{store, runtime::RuntimeExecutionContext::standalone(),
                                 std::nullopt};
  auto id = store->resolve_name("stream");
  for (auto _ : state) {
    auto select = store->take_by_id<runtime::SelectCapability>(*id);
    if (!select) std::abort();
    auto& stream = dynamic_cast<tables::StreamSelect&>(**select);
    queries::SelectRequest request = queries::select_request(read);
    auto source = stream.convert(std::nullopt, tables::StreamQueryArguments{},
                                 tables::stream_read_request(request));
    if (!source) std::abort();
    auto rows = tables::stream_source_rows(std::move(*source), runtime::TaskDescriptor{}, rt,
                                           level.blocks, std::move(request), first);
    if (!rows) std::abort();
    Rows sink;
    if (!(*rows)->run_to_completion(sink)) std::abort();
    if (sink.rows != 1 || sink.text != expected) {
      state.SkipWithError(("the count is wrong: " + sink.text + ", not " + expected).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * events());
  assembly::StoreNamespace::close(store);
}
void BM_CountFused(benchmark::State& state) { count_read(state, queries::FirstStage::Fused); }
void BM_CountBoxed(benchmark::State& state) { count_read(state, queries::FirstStage::Boxed); }

BENCHMARK(BM_DeleteQuery)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DeleteHandLoop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CountFused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountBoxed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
