// Writer ingest of CLEF events, cursor row reads and predicate tests, each through the exports of
// liboskelc.so (loaded with dlopen) and through the engine's own entry points, on the same data in
// the same run.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// Each operation is measured twice, once through the function pointers held by Exports and once by
// direct engine calls, and the two bodies are kept parallel so that their difference is the cost
// of the export layer. Setup such as loading the library, opening a store or compiling a filter
// happens before the timed loop. Most benchmarks work in a TempStore of their own, so no store
// data passes from one to another. A setup step that fails aborts the program instead of reporting
// a time.
#define OSKEL_BENCH_CORPUS_LINES_ENV "OSKEL_BENCH_OSKELC_LINES"
#include "clef_corpus.h"
#include "oskel.h"
#include "oskelc_exports.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/oskel/query/compile_predicate.h"
#include "predicate_handle.h"
#include "query_cursor.h"
#include "store_handle.h"
#include "writer_handle.h"

namespace {

namespace fs = std::filesystem;

using Exports = oskel::bench::OskelcExports;

// The library is loaded on the first call and shared by all export benchmarks. Each of them calls
// this before its timed loop, which keeps dlopen and the symbol lookups out of the measurement.
Exports& exports() {
  static Exports e;
  return e;
}

using oskel::bench::bytes;

// Declare it before the store that lives in it: the destructor deletes the directory, and the
// benchmarks close their store before leaving the scope.
struct TempStore {
  fs::path dir;
  fs::path path;
  TempStore() {
    std::string tmpl = (fs::temp_directory_path() / "oskelc-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer, and dir must
    // be taken from tmpl afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir / "stem.oskel";
  }
  ~TempStore() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Both sides open their stores with these limits; a change here reaches the two alike.
OskelLimits limits() {
  OskelLimits l{};
  l.worker_threads = 2;
  return l;
}

// One iteration is one transaction of this many events, so the reported time is per transaction
// while the item rate is per event.
constexpr size_t kEventsPerTransaction = 1000;

// Event ids: the time in the high half (increasing), the low half filled by the store.
OskelId event_id(uint64_t n) { return OskelId{0, 0x08dc6a0000000000ull + n}; }

void BM_WriterIngest_Exports(benchmark::State& state) {
  Exports& x = exports();
  const Corpus& c = corpus();
  TempStore dir;
  OskelLimits l = limits();
  OskelStore* store = nullptr;
  const std::string p = dir.path.string();
  if (x.store_open(bytes(p), p.size(), &l, &store) != 0) std::abort();
  uint64_t n = 0;
  uint8_t key[16];
  for (auto _ : state) {
    OskelWriter* w = nullptr;
    x.write_begin(store, &w);
    for (size_t i = 0; i < kEventsPerTransaction; ++i, ++n) {
      std::string_view e = c.lines[n % c.lines.size()];
      if (x.write_put(w, bytes("stream"), 6, event_id(n), bytes(e), e.size(), key) != 0)
        std::abort();
    }
    x.write_commit(w);
    x.write_end(w);
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  x.store_close(store);
}

void BM_WriterIngest_Engine(benchmark::State& state) {
  const Corpus& c = corpus();
  TempStore dir;
  auto ns =
      oskel::assembly::StoreNamespace::open(oskel::c::store_options(limits(), dir.path.string()));
  if (!ns) std::abort();
  uint64_t n = 0;
  for (auto _ : state) {
    // The writer is built and destroyed inside the iteration, matching write_begin and write_end
    // on the export side.
    oskel::c::WriterState w(*ns);
    for (size_t i = 0; i < kEventsPerTransaction; ++i, ++n) {
      std::string_view e = c.lines[n % c.lines.size()];
      const OskelId id = event_id(n);
      if (!w.put("stream", e, oskel::c::id_from(id))) std::abort();
    }
    if (!w.commit()) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  oskel::assembly::StoreNamespace::close(*ns);
}

constexpr std::string_view kRowsQuery = "select name, kind, description from sys_metrics";

void BM_CursorRows_Exports(benchmark::State& state) {
  Exports& x = exports();
  TempStore dir;
  OskelLimits l = limits();
  OskelStore* store = nullptr;
  const std::string p = dir.path.string();
  if (x.store_open(bytes(p), p.size(), &l, &store) != 0) std::abort();
  int64_t rows = 0;
  for (auto _ : state) {
    OskelCancellationToken* t = nullptr;
    x.token_create(&t);
    OskelQuery* q = nullptr;
    if (x.query_begin(store, bytes(kRowsQuery), kRowsQuery.size(), t, &q) != 0) std::abort();
    x.token_release(t);
    const uint8_t* row;
    size_t len;
    // Any nonzero result ends the loop, so row and len are used only after a call that returned 0.
    while (x.query_next(q, &row, &len) == 0) {
      benchmark::DoNotOptimize(row);
      ++rows;
    }
    x.query_end(q);
  }
  state.SetItemsProcessed(rows);
  x.store_close(store);
}

void BM_CursorRows_Engine(benchmark::State& state) {
  TempStore dir;
  auto ns =
      oskel::assembly::StoreNamespace::open(oskel::c::store_options(limits(), dir.path.string()));
  if (!ns) std::abort();
  int64_t rows = 0;
  for (auto _ : state) {
    auto q = oskel::query::begin_query(*ns, kRowsQuery, oskel::runtime::CancellationToken{});
    if (!q) std::abort();
    oskel::c::QueryCursorState cursor(std::move(*q));
    for (;;) {
      auto r = cursor.next();
      // A failed step and the end of the rows both stop the reading.
      if (!r || !*r) break;
      benchmark::DoNotOptimize(cursor.current.bytes().data());
      ++rows;
    }
  }
  state.SetItemsProcessed(rows);
  oskel::assembly::StoreNamespace::close(*ns);
}

constexpr std::string_view kFilter = "StatusCode = 404 and RequestMethod = 'GET'";

void BM_PredicateTest_Exports(benchmark::State& state) {
  Exports& x = exports();
  const Corpus& c = corpus();
  TempStore dir;
  OskelLimits l = limits();
  OskelStore* store = nullptr;
  const std::string p = dir.path.string();
  if (x.store_open(bytes(p), p.size(), &l, &store) != 0) std::abort();
  OskelPredicate* pred = nullptr;
  if (x.predicate_create(store, bytes(kFilter), kFilter.size(), &pred) != 0) std::abort();
  size_t i = 0;
  uint64_t matches = 0;
  for (auto _ : state) {
    std::string_view doc = c.lines[i++ % c.lines.size()];
    uint8_t m = 0;
    x.predicate_test_anonymous(pred, bytes(doc), doc.size(), &m);
    matches += m;
  }
  // Using the sum keeps the compiler from discarding the tests as dead work.
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations());
  x.predicate_release(pred);
  x.store_close(store);
}

void BM_PredicateTest_Engine(benchmark::State& state) {
  const Corpus& c = corpus();
  auto prepared = oskel::query::compile_predicate_expression(kFilter);
  if (!prepared) std::abort();
  // The filter compiles from its text alone, so this side opens no store.
  oskel::c::PredicateHandle pred(std::move(*prepared));
  size_t i = 0;
  uint64_t matches = 0;
  for (auto _ : state) {
    std::string_view doc = c.lines[i++ % c.lines.size()];
    matches += pred.predicate->test(std::nullopt, doc) ? 1 : 0;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations());
}

// Alternating: each pair runs the export side, then the engine side.
BENCHMARK(BM_WriterIngest_Exports)->Unit(benchmark::kMillisecond);
// Benchmarks run in the order they are registered, which puts the two sides of a pair next to each
// other.
BENCHMARK(BM_WriterIngest_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorRows_Exports)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CursorRows_Engine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PredicateTest_Exports);
BENCHMARK(BM_PredicateTest_Engine);

}  // namespace

BENCHMARK_MAIN();
