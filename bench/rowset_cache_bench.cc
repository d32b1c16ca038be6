// The rowset cache's hit path: one lookup of a held key (a computation text of 48 bytes and a
// 32-byte partition digest) that hands back a shared copy of the rowset, over 1,024 entries, from
// 1 and 4 threads at once. Reports nanoseconds per hit (the time of one iteration; with several
// threads, each thread's own). Beside it, on the same keys and rowsets, the obvious peer: a
// std::unordered_map from the concatenated key to a std::shared_ptr rowset under one std::mutex,
// its key built per lookup.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "oskel/queries/rowset_cache/rowset_cache.h"

namespace oskel::queries {
namespace {

constexpr std::size_t kEntries = 1024;

struct Corpus {
  std::vector<std::string> computations;
  std::vector<std::string> partitions;
  std::vector<EncodedRowset> rowsets;
  Corpus() {
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < kEntries; ++i) {
      std::string c = "select count() from stream group by time(1h) #";
      c += std::to_string(i);
      c.resize(48, '.');
      std::string p(32, '\0');
      for (char& b : p) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<char>(x);
      }
      computations.push_back(std::move(c));
      partitions.push_back(std::move(p));
      rowsets.push_back(*EncodedRowset::adopt(std::string(256, '\x01'), 8));
    }
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

RowsetCache& shared_cache() {
  static RowsetCache* cache = [] {
    auto* c = new RowsetCache(std::uint64_t{1} << 30);
    const Corpus& k = corpus();
    for (std::size_t i = 0; i < kEntries; ++i)
      c->set(k.computations[i], k.partitions[i], k.rowsets[i]);
    return c;
  }();
  return *cache;
}

void BM_RowsetCacheHit(benchmark::State& state) {
  const Corpus& k = corpus();
  RowsetCache& cache = shared_cache();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    i = (i + 1) & (kEntries - 1);
    auto found = cache.get(k.computations[i], k.partitions[i]);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RowsetCacheHit)->Threads(1)->Threads(4)->UseRealTime();

struct PeerCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> map;
  PeerCache() {
    const Corpus& k = corpus();
    for (std::size_t i = 0; i < kEntries; ++i) {
      map.emplace(k.computations[i] + '\0' + k.partitions[i],
                  std::make_shared<const std::string>(k.rowsets[i].bytes.view()));
    }
  }
  std::shared_ptr<const std::string> get(const std::string& c, const std::string& p) {
    std::string key = c + '\0' + p;
    std::lock_guard lock(mutex);
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }
};

void BM_PeerMutexMapHit(benchmark::State& state) {
  static PeerCache peer;
  const Corpus& k = corpus();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    i = (i + 1) & (kEntries - 1);
    auto found = peer.get(k.computations[i], k.partitions[i]);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerMutexMapHit)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace oskel::queries

BENCHMARK_MAIN();
