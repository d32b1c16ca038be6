/*
 * Builds the kernel that a test drives and shows the test which removed files were given up. The
 * fixture opens a new store file as metadata and hands it to the kernel together with a factory.
 * The factory wraps a record of removed files in an action, and running that action writes the ids
 * into a log that the fixture also holds. The builders make small span and buffer models without
 * creating the files their paths name. The remaining helpers read and write metadata values,
 * change the kernel's role and turn a panic into its text.
 */
#pragma once

// A kernel over a fresh metadata store in a temporary directory, with a live set, and a removal
// release that records which files it gave up.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"

namespace oskel::bytes::kerneltest {

namespace fs = std::filesystem;

// Owns the directory for its lifetime. Copying is disabled because a copy's destructor would
// remove the tree while the other object still uses it.
struct KernelDir {
  fs::path path;
  KernelDir() {
    // mkdtemp rewrites the trailing X characters in place, so it needs a mutable string rather
    // than a path.
    std::string tmpl = (fs::temp_directory_path() / "oskel-kernel-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~KernelDir() {
    // Passing an error code selects the overload that reports a failed removal instead of throwing
    // from a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  KernelDir(const KernelDir&) = delete;
  KernelDir& operator=(const KernelDir&) = delete;
};

// The ids of the files released so far; shared with the release actions.
struct ReleaseLog {
  // Guards both containers, because an action may run on one thread while another asks whether an
  // id was released.
  std::mutex mu;
  std::set<u128> released;
  std::vector<fs::path> collection_files;
  bool contains(u128 id) {
    std::lock_guard lock(mu);
    return released.contains(id);
  }
};

// Deletes nothing on disk; it holds the log by shared pointer, so a late run still has somewhere
// to write.
class RecordingRelease final : public ReleaseAction {
 public:
  RecordingRelease(std::shared_ptr<ReleaseLog> log, RemovedFiles record)
      : log_(std::move(log)), record_(std::move(record)) {}
  void run(LiveSet&) override {
    std::lock_guard lock(log_->mu);
    // Six kinds of file share one id set, so a test must give its files distinct ids across kinds.
    // Collection files are recorded by path instead.
    for (const auto& s : record_.stable_spans) log_->released.insert(s.file_id.to_u128());
    for (const auto& b : record_.stream_ingest_bufs) log_->released.insert(b.file_id.to_u128());
    for (const auto& b : record_.series_ingest_bufs) log_->released.insert(b.file_id.to_u128());
    for (const auto& i : record_.index_sets) log_->released.insert(i.file_id.to_u128());
    for (const auto& c : record_.column_spans) log_->released.insert(c.file_id.to_u128());
    for (const auto& c : record_.collections) log_->released.insert(c.file_id.to_u128());
    for (const auto& f : record_.collection_files) log_->collection_files.push_back(f.path);
  }

 private:
  std::shared_ptr<ReleaseLog> log_;
  RemovedFiles record_;
};

// Members are destroyed in reverse order: the kernel pointer goes first and the directory last.
struct KernelFixture {
  KernelDir dir;
  std::shared_ptr<ReleaseLog> releases = std::make_shared<ReleaseLog>();
  std::shared_ptr<LiveSet> live_set = std::make_shared<LiveSet>();
  std::shared_ptr<Kernel> kernel;

  explicit KernelFixture(KernelModel model = {}, std::uint64_t generation = 0) {
    MetadataFiles files(dir.path, "s", "metadata", 1);
    const fs::path first = files.next_path();
    // Fatal gtest assertions cannot be used in a constructor, so a failed setup aborts the
    // process.
    if (!KeyValueStore::create(first)) std::abort();
    auto md = Metadata::open(first, files);
    if (!md) std::abort();
    KernelOptions options;
    options.file_generation = generation;
    options.removal_release = [log = releases](RemovedFiles record) {
      return std::make_unique<RecordingRelease>(log, std::move(record));
    };
    kernel = Kernel::create(std::move(*md), std::make_shared<const StoreParams>(), live_set,
                            std::move(model), {}, std::move(options));
  }
};

// The path uses the low 64 bits of the id, so span(1) is named "span-1.span".
inline StableSpanModel span(u128 id, u128 start = 0, u128 end = 10) {
  StableSpanModel e;
  e.file_id = FileId::from_u128(id);
  e.path = "span-" + std::to_string(static_cast<unsigned long long>(id)) + ".span";
  e.physical_range = {start, end};
  e.logical_range = {start, end};
  e.file_size = 1;
  return e;
}

inline IngestBufModel buf(u128 id, Schema schema, u128 start, u128 end) {
  IngestBufModel e;
  e.file_id = FileId::from_u128(id);
  e.path = "buf-" + std::to_string(static_cast<unsigned long long>(id)) + ".tick";
  e.schema = schema;
  // The tick range stores a start and a length: start 2 and end 5 give {2, 3}. The end must not be
  // below the start.
  e.tick_range = {start, end - start};
  return e;
}

// Commits `key` = v (8 bytes little-endian) to the metadata.
inline bool put_metadata_u64(Metadata& md, std::string_view key, std::uint64_t v) {
  Bytes b(8);
  store_u64_le(b.data(), v);
  auto batch = md.begin_batch();
  if (!batch) return false;
  batch->put(StoreKey::from_bytes({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}),
             b);
  return std::move(*batch).commit().has_value();
}

// The committed value of `key` as a u64, none when absent.
inline std::optional<std::uint64_t> get_metadata_u64(const Metadata& md, std::string_view key) {
  const Bytes* v = md.get_committed(key);
  // A value that is not exactly eight bytes also reads as none.
  if (v == nullptr || v->size() != 8) return std::nullopt;
  return load_u64_le(v->data());
}

// Drains the kernel and switches its role; the switch opens it again.
inline void switch_role(Kernel& kernel, bool leader) {
  // The order matters: drain is an error while the state is Writable, and it answers false while a
  // writer or maintenance runs, which aborts here.
  if (!kernel.begin_drain()) std::abort();
  auto drained = kernel.drain();
  if (!drained || !*drained) std::abort();
  if (!(leader ? kernel.become_leader() : kernel.become_follower())) std::abort();
}

inline std::string panic_message(auto&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  // A marker that differs from the expected panic texts, so a call that does not panic fails the
  // comparison visibly.
  return "<no stop>";
}

}  // namespace oskel::bytes::kerneltest
