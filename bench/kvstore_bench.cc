// Key-value store commit throughput (each commit is durable: one sync, or two when the commit
// crosses a 4096-byte page) and replay speed at open, each beside the plain system calls on the
// same bytes: a `write` + `fdatasync` loop of the same transactions, and a `read` of the same file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/persistent/key_value_store/store.h"

namespace {

namespace fs = std::filesystem;
using oskel::bytes::Bytes;
using oskel::bytes::KeyValueOperation;
using oskel::bytes::KeyValueStore;

fs::path temp_dir() {
  const char* base = std::getenv("OSKEL_BENCH_DIR");
  std::string tmpl =
      ((base ? fs::path(base) : fs::temp_directory_path()) / "kvbench-XXXXXX").string();
  return fs::path(mkdtemp(tmpl.data()));
}

// The records of one transaction of the commit benchmark: `puts` puts of `value_size` bytes.
Bytes commit_records(std::uint64_t n, int puts, const std::string& value) {
  Bytes out;
  for (int i = 0; i < puts; ++i) {
    const std::string key = "key-" + std::to_string((n * 7 + static_cast<std::uint64_t>(i)) % 1000);
    KeyValueOperation::encode_put(out, oskel::bytes::as_u8(key), oskel::bytes::as_u8(value));
  }
  KeyValueOperation::encode_commit(out);
  return out;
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
      (void)txn->put("key-" + std::to_string((n * 7 + static_cast<std::uint64_t>(i)) % 1000),
                     value);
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

// The peer of BM_KeyValueCommit: the same transaction bytes appended with `write` and made
// durable with one `fdatasync` each.
void BM_PlainWriteSync(benchmark::State& state) {
  const auto puts = static_cast<int>(state.range(0));
  const std::string value(static_cast<std::size_t>(state.range(1)), 'v');
  const fs::path dir = temp_dir();
  const int fd =
      ::open((dir / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<Bytes> records;
  for (std::uint64_t n = 0; n < 1000; ++n) records.push_back(commit_records(n, puts, value));
  std::uint64_t n = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes& r = records[n % records.size()];
    if (::write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    bytes += r.size();
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  ::close(fd);
  fs::remove_all(dir);
}
BENCHMARK(BM_PlainWriteSync)->Args({1, 100})->Args({10, 100})->Args({4, 2000})->UseRealTime();

// The in-memory half of a commit, which the sync hides in BM_KeyValueCommit: one single-put
// transaction applied to the snapshot of a store of range(0) keys. With range(1) = 1 a reader
// holds the previous snapshot across every commit, so the store copies the snapshot before it
// changes it.
void BM_SnapshotApply(benchmark::State& state) {
  using oskel::bytes::KeyValueCommittedEntry;
  using oskel::bytes::KeyValueSnapshot;
  using oskel::bytes::StoreKey;
  using oskel::bytes::ValueLocation;
  const auto keys = static_cast<std::uint64_t>(state.range(0));
  const bool held = state.range(1) != 0;
  auto put = [](std::uint64_t key, std::uint64_t at) {
    return KeyValueCommittedEntry::make_put(StoreKey::from_bytes("key-" + std::to_string(key)),
                                            ValueLocation::in_file({at, at + 64}));
  };
  KeyValueSnapshot::Slot slot = std::make_shared<KeyValueSnapshot>();
  std::vector<KeyValueCommittedEntry> initial;
  for (std::uint64_t i = 0; i < keys; ++i) initial.push_back(put(i, i * 100));
  const std::uint64_t start = keys * 100;
  KeyValueSnapshot::apply(slot, 0, start, std::move(initial));
  std::uint64_t at = start, n = 0;
  std::shared_ptr<const KeyValueSnapshot> reader;
  for (auto _ : state) {
    std::vector<KeyValueCommittedEntry> txn;
    txn.push_back(put((n * 7919) % keys, at));
    if (held) reader = slot;
    KeyValueSnapshot::apply(slot, at, at + 100, std::move(txn));
    at += 100;
    ++n;
  }
  benchmark::DoNotOptimize(reader);
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_SnapshotApply)
    ->ArgNames({"keys", "held"})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->UseRealTime();

// A store file of `count` puts of 64-byte values under keys "key-<i>", `per_txn` puts to a
// transaction, the keys in increasing i or, when `scattered`, in a scattered order of i (a
// permutation: every key still once). Written once per shape and shared by the benchmarks that
// read it; the bytes after the header are appended through the frame encoders, so that a file of
// a million transactions does not take a million syncs to make.
struct OpenFile {
  fs::path dir;
  fs::path path;
  std::uint64_t size = 0;
};

const OpenFile& open_file(std::int64_t count, std::int64_t per_txn, bool scattered) {
  static std::map<std::tuple<std::int64_t, std::int64_t, bool>, OpenFile> files;
  auto [it, inserted] = files.try_emplace({count, per_txn, scattered});
  if (inserted) {
    OpenFile& f = it->second;
    f.dir = temp_dir();
    f.path = f.dir / "open.kv";
    (void)KeyValueStore::create(f.path);
    Bytes body;
    const std::string value(64, 'x');
    for (std::int64_t i = 0; i < count; ++i) {
      // 7919 is a prime that divides neither 10^5 nor 10^6.
      const std::int64_t k = scattered ? (i * 7919) % count : i;
      const std::string key = "key-" + std::to_string(k);
      KeyValueOperation::encode_put(body, oskel::bytes::as_u8(key), oskel::bytes::as_u8(value));
      if ((i + 1) % per_txn == 0 || i + 1 == count) KeyValueOperation::encode_commit(body);
    }
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
      std::abort();
    }
    ::fsync(fd);
    ::close(fd);
    f.size = fs::file_size(f.path);
    std::atexit([] {
      for (auto& [shape, file] : files) fs::remove_all(file.dir);
    });
  }
  return it->second;
}

// Open (sync, replay of every transaction) of a file of range(0) puts, range(1) per transaction,
// keys in increasing order or scattered (range(2)).
void BM_KeyValueOpen(benchmark::State& state) {
  const OpenFile& f = open_file(state.range(0), state.range(1), state.range(2) != 0);
  for (auto _ : state) {
    auto store = KeyValueStore::open(f.path);
    if (!store || store->snapshot()->entries.size() != static_cast<std::size_t>(state.range(0)) ||
        store->end() != f.size) {
      state.SkipWithError("open failed or replayed less than the whole file");
      break;
    }
    benchmark::DoNotOptimize(store);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.size));
}

// The peer of BM_KeyValueOpen: `read` of the same file into a buffer, 1 MiB at a time.
void BM_PlainRead(benchmark::State& state) {
  const OpenFile& f = open_file(state.range(0), state.range(1), state.range(2) != 0);
  std::vector<char> buf(std::size_t{1} << 20);
  for (auto _ : state) {
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
      benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
    if (total != f.size) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.size));
}

// Single-put transactions (the shape of a store that records one change at a time) and one
// transaction of every put; keys written in order, and scattered.
BENCHMARK(BM_KeyValueOpen)
    ->ArgNames({"puts", "per_txn", "scattered"})
    ->Args({100000, 1, 0})
    ->Args({1000000, 1, 0})
    ->Args({100000, 100000, 0})
    ->Args({100000, 1, 1})
    ->Args({1000000, 1, 1})
    ->UseRealTime();
BENCHMARK(BM_PlainRead)
    ->ArgNames({"puts", "per_txn", "scattered"})
    ->Args({100000, 1, 0})
    ->Args({1000000, 1, 0})
    ->Args({100000, 100000, 0})
    ->Args({100000, 1, 1})
    ->Args({1000000, 1, 1})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
