#include "oskel/bytes/store/kernel/live_set/quarantine.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fs.h"
#include "oskel/std/platform/thread.h"

namespace oskel::bytes {
namespace {

void raise(std::uint8_t& failures) {
  if (failures < 255) ++failures;
}

template <class Table>
void record(std::mutex& mu, Table& table, const QuarantineKey& key) {
  std::lock_guard lock(mu);
  auto [it, inserted] = table.try_emplace(key);
  raise(it->second.failures);
}

template <class Table>
bool quarantined_in(const Table& table, const QuarantineKey& key) {
  auto it = table.find(key);
  return it != table.end() && it->second.failures >= 3;
}

// Deleting or moving aside during cleanup: failures leave the file where it is.
void delete_file(const std::filesystem::path& path) { (void)platform::remove_file(path); }

void dispose(const std::filesystem::path& path, bool quarantined) {
  if (quarantined && platform::exists(path)) {
    (void)StoreFiles::move_aside(path, "quarantine");
    return;
  }
  delete_file(path);
}

// The files of one step of the sweep, disposed of together once the step has taken them out of
// the live set. Removing a file can wait for the device (a file system that discards the freed
// blocks does so as the file goes), so many files go from several threads at once; which file
// goes first does not matter, as nothing refers to any of them any more.
class Disposals {
 public:
  Disposals() = default;
  Disposals(const Disposals&) = delete;
  Disposals& operator=(const Disposals&) = delete;
  // A sweep stopped between taking entries out and disposing of their files still disposes of
  // them, one after the other.
  ~Disposals() {
    for (const File& f : files_) dispose(f.path, f.quarantined);
  }
  void add(const std::filesystem::path& path, bool quarantined) {
    files_.push_back({path, quarantined});
  }
  // Disposes of every file added, returning once all are done.
  void run() {
    const std::size_t n = files_.size();
    const std::size_t threads = std::min(kMaxThreads, n / kFilesPerThread);
    if (threads < 2) {
      for (const File& f : files_) dispose(f.path, f.quarantined);
    } else {
      std::atomic<std::size_t> next{0};
      auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
          dispose(files_[i].path, files_[i].quarantined);
        }
      };
      std::vector<std::thread> helpers;
      helpers.reserve(threads - 1);
      for (std::size_t t = 1; t < threads; ++t) {
        helpers.emplace_back([&] {
          platform::set_current_thread_name("file removal");
          work();
        });
      }
      work();
      for (std::thread& t : helpers) t.join();
    }
    files_.clear();
  }

 private:
  static constexpr std::size_t kMaxThreads = 8;
  static constexpr std::size_t kFilesPerThread = 4;
  struct File {
    std::filesystem::path path;
    bool quarantined;
  };
  std::vector<File> files_;
};

}  // namespace

void Quarantine::add_stable_span(LiveSet& live, const StableSpanModel& e) {
  StoreMetrics::get().stable_span_quarantine.add();
  record(live.stable_mu_, live.stable_, QuarantineKey::from_stable_span(e));
}

void Quarantine::add_column_span(LiveSet& live, const ColumnSpanModel& e) {
  StoreMetrics::get().column_span_quarantine.add();
  record(live.column_mu_, live.column_, QuarantineKey::from_column_span(e));
}

void Quarantine::add_ingest_buf(LiveSet& live, const IngestBufModel& e) {
  StoreMetrics::get().ingest_buf_quarantine.add();
  // A new record of a buffer that is not open has no handle list.
  record(live.ingest_mu_, live.ingest_, QuarantineKey::from_ingest_buf(e));
}

bool Quarantine::is_quarantined(const LiveSet::ColumnSpanGuard&, const LiveSet& live,
                                const ColumnSpanModel& e) {
  return quarantined_in(live.column_, QuarantineKey::from_column_span(e));
}

bool Quarantine::is_stable_span_quarantined(const LiveSet::StableSpanGuard&, const LiveSet& live,
                                            const StableSpanModel& e) {
  return quarantined_in(live.stable_, QuarantineKey::from_stable_span(e));
}

bool Quarantine::is_region_quarantined(const LiveSet::StableSpanGuard&, const LiveSet& live,
                                       const QuarantineKey& key) {
  if (live.stable_.empty()) return false;
  return quarantined_in(live.stable_, key);
}

bool Quarantine::is_ingest_buf_quarantined(LiveSet& live, const IngestBufModel& e) {
  std::lock_guard lock(live.ingest_mu_);
  return quarantined_in(live.ingest_, QuarantineKey::from_ingest_buf(e));
}

void RemovedFiles::sweep(LiveSet& live) {
  StoreMetrics& m = StoreMetrics::get();
  for (const auto& f : collection_files) {
    live.remove_collection_file(f.collection, f.path);
    delete_file(f.path);
  }
  collection_files.clear();

  for (const auto& c : collections) {
    {
      LiveSet::CollectionGuard guard = live.lock_collections();
      live.remove_collection(guard, c);
    }
    delete_file(c.path);
    m.doccoll_remove.add();
  }
  collections.clear();

  Disposals disposals;
  auto sweep_ingest = [&](std::vector<IngestBufModel>& bufs) {
    for (const auto& b : bufs) {
      const bool quarantined = Quarantine::is_ingest_buf_quarantined(live, b);
      {
        LiveSet::IngestGuard guard = live.lock_ingest();
        live.remove_ingest_buf(guard, b);
      }
      disposals.add(b.path, quarantined);
    }
    disposals.run();
    if (!bufs.empty()) m.ingest_buf_remove.add(bufs.size());
    bufs.clear();
  };
  sweep_ingest(stream_ingest_bufs);

  for (const auto& s : stable_spans) {
    bool quarantined;
    {
      LiveSet::StableSpanGuard guard = live.lock_stable_spans();
      quarantined = Quarantine::is_stable_span_quarantined(guard, live, s);
    }
    live.remove_stable_span(s);
    disposals.add(s.path, quarantined);
  }
  disposals.run();
  if (!stable_spans.empty()) m.stable_span_remove.add(stable_spans.size());
  stable_spans.clear();

  for (const auto& i : index_sets) {
    live.remove_index_set(i);
    delete_file(i.path);
    m.index_set_remove.add();
  }
  index_sets.clear();

  sweep_ingest(series_ingest_bufs);

  for (const auto& c : column_spans) {
    bool quarantined;
    {
      LiveSet::ColumnSpanGuard guard = live.lock_column_spans();
      quarantined = Quarantine::is_quarantined(guard, live, c);
    }
    live.remove_column_span(c);
    disposals.add(c.path, quarantined);
  }
  disposals.run();
  if (!column_spans.empty()) m.column_span_remove.add(column_spans.size());
  column_spans.clear();
}

}  // namespace oskel::bytes
