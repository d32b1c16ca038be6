#include "oskel/oskel/tables/stream_object_snapshot.h"

#include <utility>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/oskel/tables/stream_object.h"
#include "oskel/std/panic.h"

namespace oskel::tables {

using bytes::FileSet;
using bytes::FileSetEntry;
using bytes::StoreError;

std::vector<PartitionFile> partition_files(const std::optional<FileSet>& files) {
  if (!files) panic("reader files are always limited");
  std::vector<PartitionFile> out;
  out.reserve(files->size());
  for (const auto& [id, entry] : *files) {
    PartitionFile f;
    f.id = id.to_u128();
    if (entry.range) f.id_range = IdRange{entry.range->start, entry.range->end};
    if (entry.head) f.byte_range = ByteRange{0, entry.head->length()};
    out.push_back(f);
  }
  return out;
}

StorageEngineSnapshot::~StorageEngineSnapshot() {
  if (!txn_.completed()) txn_.complete();
}

Result<std::shared_ptr<const StorageEngineSnapshot>, StoreError> StorageEngineSnapshot::create(
    const bytes::Store& store) {
  auto txn = store.kernel().read();
  if (!txn) {
    return std::unexpected(StoreError(StoreError::Kind::BeginTransaction, txn.error().to_error()));
  }
  return std::make_shared<const StorageEngineSnapshot>(std::move(*txn));
}

namespace {

// Files a buffer of `ticks` under its length in the snapshot's view, unless it is quarantined.
Result<void, StoreError> add_ingest_bufs(bytes::LiveSet& live,
                                         const bytes::KernelReadTransaction& txn,
                                         const bytes::Ticks& ticks, FileSet& files) {
  for (const auto& [tick, bufs] : ticks.by_range()) {
    for (const bytes::IngestBufModel& buf : bufs) {
      if (bytes::Quarantine::is_ingest_buf_quarantined(live, buf)) continue;
      auto length = bytes::ingest_buf_view_length(live, txn, buf);
      if (!length) {
        return std::unexpected(
            StoreError(StoreError::Kind::BuildFileSet, std::move(length).error()));
      }
      files.insert_or_assign(buf.file_id,
                             FileSetEntry{std::nullopt, bytes::IngestBufCommit(*length), false});
    }
  }
  return {};
}

}  // namespace

Result<std::vector<PartitionFile>, StoreError> StorageEngineSnapshot::files() const {
  if (!txn_.kernel() || txn_.kernel()->live_set() == nullptr) {
    panic("a storage snapshot needs the store's live set");
  }
  bytes::LiveSet& live = *txn_.kernel()->live_set();
  const bytes::KernelModel& model = txn_.model();
  FileSet files;
  if (auto r = add_ingest_bufs(live, txn_, model.stream.ticks(), files); !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = add_ingest_bufs(live, txn_, model.series.ticks(), files); !r) {
    return std::unexpected(std::move(r).error());
  }
  for (const auto& [range, span] : model.stream.spans().by_range()) {
    if (range.is_empty()) continue;
    bool quarantined;
    {
      bytes::LiveSet::StableSpanGuard guard = live.lock_stable_spans();
      quarantined = bytes::Quarantine::is_stable_span_quarantined(guard, live, span);
    }
    if (quarantined) continue;
    files.insert_or_assign(span.file_id, FileSetEntry{range, std::nullopt, false});
  }
  for (const auto& [range, span] : model.series.spans().by_range()) {
    if (range.is_empty()) continue;
    bool quarantined;
    {
      bytes::LiveSet::ColumnSpanGuard guard = live.lock_column_spans();
      quarantined = bytes::Quarantine::is_quarantined(guard, live, span);
    }
    if (quarantined) continue;
    files.insert_or_assign(
        span.file_id,
        FileSetEntry{bytes::StableSpanLogicalRange{range.start, range.end}, std::nullopt, false});
  }
  return partition_files(files);
}

const StorageEngineSnapshot* storage_engine_source(const queries::Snapshot& snapshot) {
  return snapshot.get<StorageEngineSnapshot>().get();
}

Result<void> add_storage_source(queries::Snapshot& snapshot,
                                std::shared_ptr<const StorageEngineSnapshot> source) {
  if (snapshot.get<StorageEngineSnapshot>()) {
    return fail(StreamObjectError::source_exists(StorageEngineSnapshot::kTypeName).to_error());
  }
  snapshot.add(std::move(source));
  return {};
}

}  // namespace oskel::tables
