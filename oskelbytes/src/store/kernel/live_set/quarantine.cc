#include "oskel/bytes/store/kernel/live_set/quarantine.h"

#include <mutex>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fs.h"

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

  auto sweep_ingest = [&](std::vector<IngestBufModel>& bufs) {
    for (const auto& b : bufs) {
      const bool quarantined = Quarantine::is_ingest_buf_quarantined(live, b);
      {
        LiveSet::IngestGuard guard = live.lock_ingest();
        live.remove_ingest_buf(guard, b);
      }
      dispose(b.path, quarantined);
      m.ingest_buf_remove.add();
    }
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
    dispose(s.path, quarantined);
    m.stable_span_remove.add();
  }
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
    dispose(c.path, quarantined);
    m.column_span_remove.add();
  }
  column_spans.clear();
}

}  // namespace oskel::bytes
