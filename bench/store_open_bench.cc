// Opening a store directory of 10,000 data files, all listed by its metadata: half stable spans,
// half ingest buffers of the event stream, plus N unlisted temporary files (the argument: 0 or 100)
// that each open sets aside, each move synced (they are put back before the next iteration,
// outside the timing). One iteration is one
// whole open (lock, metadata recovery with its checkpoint, the listing and the existence check of
// every file, the directory scan, the models, the kernel) and the close of the store it returns.
//
//   taskset -c 2 build/release/bench/store_open_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/open/store_open.h"
#include "oskel/bytes/store/store.h"
#include "oskel/std/hex.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;
namespace fs = std::filesystem;

constexpr u128 kTick = make_u128(300'000'000, 0);
constexpr std::size_t kFiles = 10'000;

struct BenchStore {
  fs::path dir;
  BenchStore() {
    std::string tmpl = (fs::temp_directory_path() / "oskel-open-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    if (!Store::open(dir / "s.oskel", kOpenStandalone, StoreParams{})) std::abort();
    auto list = StoreDirectory::list(StoreFiles{dir, "s"});
    auto md = Metadata::open(list->front().path, std::nullopt);
    if (!md) std::abort();
    auto batch = md->begin_batch();
    for (std::size_t i = 0; i < kFiles; ++i) {
      const FileId id = FileId::from_u128(i + 1);
      const std::string hex = hex_padded(i, 16);
      if (i < kFiles / 2) {
        StreamSpanMetadata r;
        r.logical_range_start = r.physical_range_start = i * kTick;
        r.logical_range_end = r.physical_range_end = (i + 1) * kTick;
        r.file_name = "s." + hex + "_" + hex + ".0123456789abcdef0123456789abcdef.span";
        r.file_size = 4096;
        r.physical_count = 10;
        std::ofstream(dir / r.file_name) << "x";
        batch->put_stable_span(MetadataKey::record(metadata_prefix::kStreamSpan, id), r);
      } else {
        StreamBufMetadata r;
        r.tick_start = i * kTick;
        r.file_name = "s." + hex + ".0123456789abcdef0123456789abcdef.tick";
        r.write_head = 4096;
        std::ofstream(dir / r.file_name) << "x";
        batch->put_buf_record(MetadataKey::record(metadata_prefix::kStreamBuf, id), r);
      }
    }
    if (!std::move(*batch).commit()) std::abort();
  }
  ~BenchStore() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void add_stray(std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
      std::ofstream(dir / ("s." + hex_padded(i, 32) + ".tmp")) << "x";
    }
  }
  void remove_junk() const {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".junk") fs::remove(e.path());
  }
};

void BM_OpenStore10kFiles(benchmark::State& state) {
  static BenchStore store;
  for (auto _ : state) {
    state.PauseTiming();
    store.remove_junk();
    store.add_stray(static_cast<std::size_t>(state.range(0)));
    state.ResumeTiming();
    auto opened = Store::open(store.dir / "s.oskel", kOpenStandalone, StoreParams{});
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_OpenStore10kFiles)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
