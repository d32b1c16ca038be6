// Key-value store commit throughput (each commit is durable: one sync, or two when the commit
// crosses a 4096-byte page) and replay speed at open.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "oskel/bytes/persistent/key_value_store/store.h"

namespace {

namespace fs = std::filesystem;
using oskel::bytes::KeyValueStore;

fs::path temp_dir() {
  const char* base = std::getenv("OSKEL_BENCH_DIR");
  std::string tmpl = ((base ? fs::path(base) : fs::temp_directory_path()) / "kvbench-XXXXXX").string();
  return fs::path(mkdtemp(tmpl.data()));
}

// One transaction of `puts` puts of `value_size` bytes per iteration.
void BM_KeyValueCommit(benchmark::State& state) {
  const auto puts = static_cast<int>(state.range(0));
  const auto value_size = static_cast<std::size_t>(state.range(1));
  const fs::path dir = temp_dir();
  auto store = KeyValueStore::create(dir / "bench.kv");
  if (!store) {
    state.SkipWithError("create failed");
    return;
  }
  const std::string value(value_size, 'v');
  std::uint64_t n = 0, syncs = 0, bytes = 0;
  for (auto _ : state) {
    auto txn = store->begin();
    for (int i = 0; i < puts; ++i) {
      (void)txn->put("key-" + std::to_string((n * 7 + static_cast<std::uint64_t>(i)) % 1000), value);
    }
    const std::uint64_t e = store->end();
    if (!txn->partial_complete()) {
      state.SkipWithError("commit failed");
      break;
    }
    txn->full_complete();
    const std::uint64_t f = store->end() - e;
    syncs += (e / 4096 != (e + f) / 4096) ? 2 : 1;
    bytes += f;
    ++n;
    if (store->end() > (64u << 20)) {
      state.PauseTiming();
      (void)store->checkpoint(dir / ("cp" + std::to_string(n) + ".kv"));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["syncs_per_commit"] = n ? static_cast<double>(syncs) / static_cast<double>(n) : 0;
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  store = std::unexpected(oskel::Error::generic("closed"));
  fs::remove_all(dir);
}
BENCHMARK(BM_KeyValueCommit)->Args({1, 100})->Args({10, 100})->Args({4, 2000})->UseRealTime();

// Open (sync, replay of every transaction) of a file with `range(0)` single-put transactions.
void BM_KeyValueOpen(benchmark::State& state) {
  const fs::path dir = temp_dir();
  const fs::path p = dir / "open.kv";
  {
    auto store = KeyValueStore::create(p);
    auto txn = store->begin();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      (void)txn->put("key-" + std::to_string(i), std::string(64, 'x'));
    }
    (void)txn->partial_complete();
    txn->full_complete();
  }
  for (auto _ : state) {
    auto store = KeyValueStore::open(p);
    benchmark::DoNotOptimize(store);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(p)));
  fs::remove_all(dir);
}
BENCHMARK(BM_KeyValueOpen)->Arg(10000)->Arg(100000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
