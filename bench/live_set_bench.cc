// Opening a file that is already open through the live set: a lookup and a reference increment
// under the stable span lock. Beside it, the floor of the same work: a mutex, a plain hash-map
// lookup by the 16 bytes of the file id (no path hash) and a shared-pointer copy.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oskel/bytes/store/kernel/live_set/live_set.h"

namespace {

using namespace oskel::bytes;

std::vector<StableSpanModel> entries(std::size_t n) {
  std::vector<StableSpanModel> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].file_id = FileId::from_u128(i + 1);
    out[i].path = "/var/lib/oskel/store/" + std::to_string(i) + ".0123456789abcdef.span";
  }
  return out;
}

void BM_LiveSetOpenAlreadyOpen(benchmark::State& state) {
  static std::unique_ptr<LiveSet> live;
  static std::vector<StableSpanModel> files;
  if (state.thread_index() == 0) {
    live = std::make_unique<LiveSet>();
    files = entries(static_cast<std::size_t>(state.range(0)));
    for (const auto& e : files) (void)live->open_stable_span(e);
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    auto r = live->open_stable_span(files[i % files.size()]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainMapLookup(benchmark::State& state) {
  static std::mutex mu;
  static std::unordered_map<std::string_view, std::shared_ptr<const StableSpanHandle>> map;
  static std::vector<StableSpanModel> files;
  if (state.thread_index() == 0) {
    files = entries(static_cast<std::size_t>(state.range(0)));
    map.clear();
    for (const auto& e : files)
      map.emplace(e.file_id.key(), std::make_shared<const StableSpanHandle>());
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const auto& e = files[i % files.size()];
    std::shared_ptr<const StableSpanHandle> h;
    {
      std::lock_guard lock(mu);
      h = map.find(e.file_id.key())->second;
    }
    benchmark::DoNotOptimize(h);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LiveSetOpenAlreadyOpen)->Arg(1)->Arg(1000);
BENCHMARK(BM_PlainMapLookup)->Arg(1)->Arg(1000);
BENCHMARK(BM_LiveSetOpenAlreadyOpen)->Arg(1000)->Threads(4);
BENCHMARK(BM_PlainMapLookup)->Arg(1000)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
