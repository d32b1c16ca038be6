// The store kernel's two hot paths.
//
// Read-view pin and release: `Kernel::read` then `KernelReadTransaction::complete` (one short
// hold of the sync lock each, a registration in the generation set, two handle copies), beside
// the floor of the same work without the bookkeeping: a mutex hold and one shared handle copy
// each way. A variant runs while a writer holds the write lock, which a view never takes.
//
// Commit latency: one write transaction that appends a block of 16 records of 64 bytes to an
// existing buffer (durable with `commit_page`, published by `commit_ingest_bufs`), and one that
// creates a new buffer per commit (which also commits the largest ordering number to the
// metadata). Syncs are counted through the platform layer's seam; the peer is one `write` of the
// framed block and one `fdatasync` on a file opened for appending.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fault.h"

namespace {

using namespace oskel;
using namespace oskel::bytes;
namespace fs = std::filesystem;

constexpr int kRecords = 16;
constexpr std::size_t kPayload = 64;
// Each record takes 21 framing bytes before its payload and the block ends with one marker byte:
// 16 * (21 + 64) + 1 = 1361 bytes. Both the plain peer's write size and the MB/s figures rest on
// this.
constexpr std::size_t kBlockBytes = kRecords * (21 + kPayload) + 1;

fs::path temp_dir() {
  // `mkdtemp` writes the unique suffix over the X's in place, so it needs a mutable string rather
  // than a literal.
  std::string tmpl = (fs::temp_directory_path() / "oskel-kernel-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// A fresh store in its own directory for one benchmark run. `dir` is declared first because the
// constructor builds its paths from it, and any setup failure aborts the process instead of
// yielding a misleading figure.
struct Store {
  fs::path dir = temp_dir();
  std::shared_ptr<LiveSet> live = std::make_shared<LiveSet>();
  std::shared_ptr<Kernel> kernel;
  Store() {
    MetadataFiles files(dir, "s", "metadata", 1);
    const fs::path first = files.next_path();
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, files);
    if (!md) std::abort();
    // The kernel shares `live` with this struct, which lets a benchmark look up the entries its
    // commits have published.
    kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(), live);
  }
  ~Store() {
    // The kernel is dropped before the directory that holds its files is deleted.
    kernel.reset();
    fs::remove_all(dir);
  }
};

void BM_ReadViewPinRelease(benchmark::State& state, bool writer_active) {
  Store s;
  std::optional<KernelWriteTransaction> writer;
  if (writer_active) writer.emplace(std::move(*s.kernel->begin_write()));
  // The metric belongs to the process, not to this store, so only the difference counts. The
  // baseline is read after the optional writer has begun, which leaves that writer's own
  // acquisition out of `write_locks`.
  const auto locks = StoreMetrics::get().kernel_write_lock_acquired.get();
  for (auto _ : state) {
    auto r = s.kernel->read();
    benchmark::DoNotOptimize(r->file_generation());
    r->complete();
  }
  state.counters["write_locks"] =
      static_cast<double>(StoreMetrics::get().kernel_write_lock_acquired.get() - locks);
  // The writer stays open across the whole timed loop and completes before `s` is destroyed.
  if (writer) writer->complete();
}

void BM_MutexAndHandleFloor(benchmark::State& state) {
  std::mutex mu;
  auto value = std::make_shared<const int>(1);
  for (auto _ : state) {
    std::shared_ptr<const int> copy;
    {
      std::lock_guard lock(mu);
      copy = value;
    }
    benchmark::DoNotOptimize(*copy);
    std::lock_guard lock(mu);
    // Resetting under the second hold puts the reference count's decrement inside the lock, so an
    // iteration costs two holds, one increment and one decrement.
    copy.reset();
  }
}

// Ordering numbers run on from block to block as long as `n` grows by one: n = 0 writes 1 to 16, n
// = 1 writes 17 to 32. None is zero.
void append_records(IngestBlock& block, std::uint64_t n) {
  static const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  for (int i = 0; i < kRecords; ++i) {
    if (!block.write_record(payload, n * kRecords + static_cast<std::uint64_t>(i) + 1))
      std::abort();
  }
}

void report(benchmark::State& state, std::uint64_t commits, std::uint64_t syncs) {
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(commits * kBlockBytes) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["syncs_per_commit"] =
      commits ? static_cast<double>(syncs) / static_cast<double>(commits) : 0;
}

// Setup creates the buffer and publishes it with block 0; each timed commit then appends one block
// to that same buffer. The page is committed before the transaction publishes it, and the
// transaction completes last.
void BM_CommitExistingBuffer(benchmark::State& state) {
  Store s;
  IngestBufModel entry;
  entry.file_id = FileId::from_u128(1);
  entry.path = s.dir / "s.existing.tick";
  entry.schema = Schema::Stream;
  entry.tick_range = {0, 100};
  auto created = IngestBuf::create(entry.path, {});
  if (!created) std::abort();
  {
    auto w = s.kernel->begin_write();
    auto block = created->begin_write();
    append_records(*block, 0);
    if (!block->commit_page(IngestBlockMarker::commit())) std::abort();
    std::vector<NewIngestBufEntry> news;
    // `entry` is copied because its range and model are used again below, while the block and the
    // buffer are moved into the new entry.
    news.push_back({entry, std::move(*block), NewIngestBufGuard(std::move(*created))});
    if (!w->commit_ingest_bufs(std::move(news), {}, std::nullopt)) std::abort();
    w->complete();
  }
  std::shared_ptr<IngestBuf> handle;
  {
    auto guard = s.live->lock_ingest();
    auto found = s.live->find_entry(guard, entry.tick_range, Schema::Stream);
    if (!found) std::abort();
    handle = std::make_shared<IngestBuf>(IngestBuf{found->writer->shared(), nullptr});
  }
  auto writable = s.live->lock_ingest();
  auto slot = s.live->find_entry(writable, entry.tick_range, Schema::Stream);
  { auto drop = std::move(writable); }
  // Armed for its call count, which `armed_call_count` reads. Arming after the setup and
  // subtracting `syncs0` keeps the setup's syncs out of the result.
  platform::ScopedFault count(platform::FaultOp::kSync, std::numeric_limits<std::uint32_t>::max(),
                              5);
  const auto syncs0 = platform::armed_call_count(platform::FaultOp::kSync);
  // Block 0 went in during setup, so the loop starts at 1 and the number of timed commits is n -
  // 1.
  std::uint64_t n = 1;
  for (auto _ : state) {
    auto w = s.kernel->begin_write();
    auto block = IngestBlock::begin(*slot->writer);
    if (!block) std::abort();
    append_records(*block, n);
    if (!block->commit_page(IngestBlockMarker::commit())) std::abort();
    std::vector<ExistingIngestBufEntry> existing;
    existing.push_back({entry, std::move(*block)});
    if (!w->commit_ingest_bufs({}, std::move(existing), std::nullopt)) std::abort();
    w->complete();
    ++n;
  }
  report(state, n - 1, platform::armed_call_count(platform::FaultOp::kSync) - syncs0);
}

// File creation is part of the timed work here, and the files pile up in the store's directory
// until the run ends.
void BM_CommitNewBuffer(benchmark::State& state) {
  Store s;
  platform::ScopedFault count(platform::FaultOp::kSync, std::numeric_limits<std::uint32_t>::max(),
                              5);
  const auto syncs0 = platform::armed_call_count(platform::FaultOp::kSync);
  std::uint64_t n = 0;
  for (auto _ : state) {
    IngestBufModel entry;
    entry.file_id = FileId::from_u128(n + 1);
    entry.path = s.dir / ("s." + std::to_string(n) + ".tick");
    entry.schema = Schema::Series;
    // The start moves on by 10 per commit, so n = 3 gives {30, 10} and no two buffers share a
    // range.
    entry.tick_range = {n * 10, 10};
    auto w = s.kernel->begin_write();
    auto created = IngestBuf::create(entry.path, {});
    if (!created) std::abort();
    auto block = created->begin_write();
    append_records(*block, n);
    if (!block->commit_page(IngestBlockMarker::commit())) std::abort();
    std::vector<NewIngestBufEntry> news;
    news.push_back({entry, std::move(*block), NewIngestBufGuard(std::move(*created))});
    if (!w->commit_ingest_bufs(std::move(news), {}, std::nullopt)) std::abort();
    w->complete();
    ++n;
  }
  report(state, n, platform::armed_call_count(platform::FaultOp::kSync) - syncs0);
}

void BM_PlainAppendSync(benchmark::State& state) {
  const fs::path dir = temp_dir();
  const int fd =
      ::open((dir / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<std::uint8_t> block(kBlockBytes, 0x5a);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A short write counts as a failure, so every block reported was written by a single call.
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      state.SkipWithError("write failed");
      break;
    }
    if (::fdatasync(fd) != 0) state.SkipWithError("fdatasync failed");
    ++n;
  }
  // One sync per block, so `n` serves as both counts.
  report(state, n, n);
  ::close(fd);
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK_CAPTURE(BM_ReadViewPinRelease, idle, false);
BENCHMARK_CAPTURE(BM_ReadViewPinRelease, writer_active, true);
BENCHMARK(BM_MutexAndHandleFloor);
// Commits spend much of their time waiting on syncs, which CPU time would leave out; wall time
// keeps the rates honest.
BENCHMARK(BM_CommitExistingBuffer)->UseRealTime();
BENCHMARK(BM_PlainAppendSync)->UseRealTime();
BENCHMARK(BM_CommitNewBuffer)->UseRealTime();

BENCHMARK_MAIN();
