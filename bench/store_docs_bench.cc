// Document collection reads by id range, in documents per second: the store's reader (snapshot,
// range search, stepping, decoding) over the middle half of a collection's ids, in both
// directions and for the uncompressed and Snappy codecs. Beside it, in the same run and on the
// same file, the floor: a walk of the same snapshot's ordered map decoding each value with the
// same codec, without the reader around it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/compression/compression_choice.h"
#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/bytes/store/docs/docs_kernel.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace oskel;
using namespace oskel::bytes;

// A multiple of the 20,000 documents per batch in the `Fixture` constructor, whose inner loop
// fills whole batches and would otherwise run past this count; it also divides by four, so the
// quarter points of `middle_half` are exact.
constexpr std::uint64_t kDocuments = 200'000;

// `OSKEL_BENCH_DIR` picks the file system to measure on and must name an existing directory, as
// `mkdtemp` creates just the last path component. It writes the chosen name over the X's, hence
// the mutable string.
fs::path temp_dir() {
  const char* base = std::getenv("OSKEL_BENCH_DIR");
  std::string tmpl =
      ((base ? fs::path(base) : fs::temp_directory_path()) / "docsbench-XXXXXX").string();
  return fs::path(mkdtemp(tmpl.data()));
}

// Ids spread over both halves of the 128-bit space.
u128 id_of(std::uint64_t i) { return make_u128(i / 1000, (i % 1000) * 7919); }

// The text depends on `i` alone, so both codecs store identical documents. For `i` = 100 the value
// is 3100 % 977 = 169.
std::string document_of(std::uint64_t i) {
  return "{\"id\":" + std::to_string(i) + ",\"name\":\"document number " + std::to_string(i) +
         "\",\"tags\":[\"alpha\",\"beta\",\"gamma\"],\"value\":" + std::to_string(i * 31 % 977) +
         ",\"nested\":{\"a\":true,\"b\":null,\"c\":\"some text that repeats some text\"}}";
}

// A store in its own temporary directory with one collection, "c", written under the given codec.
// Any failed step of the set-up aborts the process, so no figure comes from a partly filled store.
struct Fixture {
  fs::path dir;
  std::unique_ptr<Store> store;
  std::uint64_t text_bytes = 0;

  explicit Fixture(const CompressionChoice& choice) : dir(temp_dir()) {
    const StoreFiles files{dir, "bench"};
    StoreParams params;
    auto md = Metadata::recover(files, params);
    if (!md) std::abort();
    KernelOptions options;
    options.files = files;
    store = std::make_unique<Store>(
        Kernel::create(std::move(*md), std::make_shared<const StoreParams>(params),
                       std::make_shared<LiveSet>(), {}, {}, std::move(options)));
    // The codec choice goes into the collection file's own metadata when the file is created;
    // `BM_SnapshotWalkFloor` reads it back from there.
    FileMetaValues values;
    if (!choice.write_meta(values)) std::abort();
    const fs::path path = files.collection_path();
    if (!KeyValueStore::create(path, KeyValueMeta(values.values().begin(), values.values().end())))
      std::abort();
    {
      // The collection is registered under the kernel's write, which is completed and leaves scope
      // before the batches below open their writers.
      auto write = store->kernel().begin_write();
      if (!write || !add_document_collection(store->kernel(), "c", path)) std::abort();
      write->complete();
    }
    // Ten batches of 20,000 documents, each with its own writer and commit.
    for (std::uint64_t start = 0; start < kDocuments; start += 20'000) {
      auto writer = store->write_document_collection("c");
      if (!writer) std::abort();
      for (std::uint64_t i = start; i < start + 20'000; ++i) {
        const std::string doc = document_of(i);
        text_bytes += doc.size();
        if (!writer->set(id_of(i), doc)) std::abort();
      }
      if (!writer->commit()) std::abort();
    }
  }
  ~Fixture() {
    (void)store->kernel().close();
    // The store goes before its directory is removed, so its files are no longer in use by it; the
    // `error_code` overload keeps the removal from throwing out of the destructor.
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Half-open: ids of documents 50,000 up to but not including 150,000, so a full read yields
  // 100,000 documents.
  DocumentIdRange middle_half() const {
    return {NumericBound::included(id_of(kDocuments / 4)),
            NumericBound::excluded(id_of(kDocuments * 3 / 4))};
  }
};

// The first call builds both stores, whichever one it asks for. The benchmarks call this ahead of
// their timed loops, so the building isn't measured.
Fixture& fixture(bool snappy) {
  static Fixture uncompressed(CompressionChoice::uncompressed());
  static Fixture framed(CompressionChoice::snappy());
  return snappy ? framed : uncompressed;
}

void BM_CollectionReadRange(benchmark::State& state) {
  const bool snappy = state.range(0) != 0;
  const bool reverse = state.range(1) != 0;
  Fixture& f = fixture(snappy);
  std::uint64_t docs = 0, bytes = 0;
  for (auto _ : state) {
    // Opened inside the loop, so each iteration also pays for the snapshot and the range search.
    auto reader = f.store->read_document_collection("c", f.middle_half(), reverse);
    if (!reader) {
      state.SkipWithError("open failed");
      return;
    }
    for (;;) {
      auto doc = reader->next_document();
      if (!doc) {
        state.SkipWithError("read failed");
        return;
      }
      // An empty result without an error marks the end of the range.
      if (!*doc) break;
      benchmark::DoNotOptimize((*doc)->document.data());
      bytes += (*doc)->document.size();
      ++docs;
    }
    (void)mark_reader_finished(*reader);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(docs));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The floor: the same snapshot's entries in the same range, decoded with the same codec.
void BM_SnapshotWalkFloor(benchmark::State& state) {
  const bool snappy = state.range(0) != 0;
  Fixture& f = fixture(snappy);
  auto entry = find_document_collection(f.store->kernel(), "c");
  auto handle = f.store->kernel().live_set()->open_collection(*entry);
  if (!handle) {
    state.SkipWithError("open failed");
    return;
  }
  // Taken once, ahead of the timed loop, so the floor leaves out the cost of opening.
  auto snapshot = (*handle)->store.read();
  auto codec = Compression::from_file_meta(snapshot->meta_bytes());
  const DocumentIdRange range = f.middle_half();
  // Just the values of the bounds are carried over. Included and excluded are spelled out again
  // and must match `middle_half`, or the two benchmarks would read different documents.
  const StoreKeyRange keys{StoreKeyBound::included(store_key_from_id(range.start.value)),
                           StoreKeyBound::excluded(store_key_from_id(range.end.value))};
  PayloadDecodeScratch scratch;
  std::uint64_t docs = 0, bytes = 0;
  for (auto _ : state) {
    for (const auto& [key, location] : keys.within(snapshot->snapshot().entries)) {
      // The stored value is passed as one unbroken chunk, and the same scratch serves every
      // record.
      auto decoded = decode_record_payload(scratch, *codec,
                                           ChunkedPayload::whole(snapshot->value_at(location)));
      if (!decoded) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(decoded->text.data());
      count_decoded_bytes(scratch, *decoded);
      bytes += decoded->text.size();
      ++docs;
    }
  }
  // Totals over all iterations, which the library divides by the elapsed time.
  state.SetItemsProcessed(static_cast<std::int64_t>(docs));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_CollectionReadRange)
    ->ArgNames({"snappy", "reverse"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);
// The walk runs forward only, so its peers are the rows with `reverse` 0.
BENCHMARK(BM_SnapshotWalkFloor)
    ->ArgNames({"snappy"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
