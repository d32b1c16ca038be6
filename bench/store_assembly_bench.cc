// Opening a fresh store through its namespace and closing it: one iteration creates the store
// directory's files (lock, metadata), registers every object (the `sys_indexes` collection
// included), and closes the namespace, which releases the store and joins the managed thread
// pool's threads. The argument is the worker-thread count (0: no job pile, no thread pool); each
// iteration starts from an empty directory, emptied outside the timing.
//
//   taskset -c 2 build/release/bench/store_assembly_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "oskel/oskel/assembly/store_namespace.h"

namespace {

using namespace oskel;
using namespace oskel::assembly;
namespace fs = std::filesystem;

void BM_OpenCloseFreshStore(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "oskel-assembly-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  StoreNamespaceOptions options;
  options.worker_threads = static_cast<std::uint64_t>(state.range(0));
  options.rowset_cache = true;
  options.store_path = dir / "s.oskel";
  for (auto _ : state) {
    auto store = StoreNamespace::open(options);
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      break;
    }
    StoreNamespace::close(*store);
    store->release();
    state.PauseTiming();
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenCloseFreshStore)->Arg(0)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
