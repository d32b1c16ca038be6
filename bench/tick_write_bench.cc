// Write and commit of 1,000 CLEF events per transaction through the tick writer (one tick, so one
// block and one operation batch per commit), beside the floor of the same durable work: the same
// framed bytes appended to a file with one write and one fdatasync per transaction. Events per
// second and syncs per commit (counted through the platform layer's seam) for both.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#define OSKEL_BENCH_CORPUS_LINES_ENV "OSKEL_BENCH_TICK_LINES"
#include "clef_corpus.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/tick/tick_writer.h"
#include "oskel/std/platform/fault.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;
namespace fs = std::filesystem;

constexpr std::size_t kPerTransaction = 1000;

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "oskel-tick-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

struct Store {
  fs::path dir = temp_dir();
  std::shared_ptr<Kernel> kernel;
  Store() {
    MetadataFiles files(dir, "s", "metadata", 1);
    const fs::path first = files.next_path();
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, files);
    if (!md) std::abort();
    auto params = std::make_shared<StoreParams>();
    params->tick_interval =
        oskel::bytes::TickInterval(make_u128(std::numeric_limits<std::uint64_t>::max(), 0));
    KernelOptions options;
    options.files = StoreFiles{dir, "s"};
    kernel = Kernel::create(std::move(*md), std::move(params), std::make_shared<LiveSet>(), {}, {},
                            std::move(options));
  }
  ~Store() {
    kernel.reset();
    fs::remove_all(dir);
  }
};

struct SyncCount {
  SyncCount() {
    platform::arm_fault(platform::FaultOp::kSync, std::numeric_limits<std::uint32_t>::max(), 5);
  }
  ~SyncCount() { platform::disarm_fault(platform::FaultOp::kSync); }
  std::uint64_t now() const { return platform::armed_call_count(platform::FaultOp::kSync); }
};

void BM_TickWriterCommit(benchmark::State& state) {
  const Corpus& c = corpus();
  Store s;
  auto stats =
      std::make_shared<CompressionStatsRegistry>([](StoreFeature) { return CompressionStats{}; });
  std::size_t line = 0;
  std::uint64_t time = 1, commits = 0, bytes = 0;
  SyncCount syncs;
  const std::uint64_t syncs_before = syncs.now();
  for (auto _ : state) {
    auto w = TickWriter::create(s.kernel, stats);
    if (!w) std::abort();
    for (std::size_t i = 0; i < kPerTransaction; ++i) {
      const std::string_view text = c.lines[line++ % c.lines.size()];
      bytes += text.size();
      if (!(*w)->write_record(StoreFeature::Stream, text, make_u128(time++, 0))) std::abort();
    }
    if (!(*w)->commit()) std::abort();
    ++commits;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(commits * kPerTransaction));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["syncs_per_commit"] = double(syncs.now() - syncs_before) / double(commits);
}

// The same records framed as the writer frames them (21-byte header, Snappy-framed payload, one
// end marker per transaction), appended with one write and one fdatasync per transaction.
void BM_AppendFdatasync(benchmark::State& state) {
  const Corpus& c = corpus();
  const fs::path dir = temp_dir();
  const int fd = ::open((dir / "peer.tick").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
  if (fd < 0) std::abort();
  std::vector<std::uint8_t> block;
  std::size_t line = 0;
  std::uint64_t commits = 0, bytes = 0, syncs = 0;
  for (auto _ : state) {
    block.clear();
    for (std::size_t i = 0; i < kPerTransaction; ++i) {
      const std::string_view text = c.lines[line++ % c.lines.size()];
      bytes += text.size();
      const std::size_t at = block.size();
      block.resize(at + 21);
      block[at] = 0xEE;
      const std::span<const std::uint8_t> t(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
      if (!snappy_frame_encode(t, block)) std::abort();
    }
    block.push_back(0xCC);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
    ++syncs;
    ++commits;
  }
  ::close(fd);
  fs::remove_all(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(commits * kPerTransaction));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["syncs_per_commit"] = double(syncs) / double(commits);
}

BENCHMARK(BM_TickWriterCommit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendFdatasync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickWriterCommit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendFdatasync)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
