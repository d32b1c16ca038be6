#pragma once

// The quarantine of files that keep failing to read, and the removal sweep.
//
// Readers record a failure of a file whose error the corruption classification calls corrupt or
// missing; the live set counts them per file (saturating at 255). A stable span or column span
// with three or more failures is reported Quarantined by the live set's opens. The count lives in
// memory only and ends with the entry.
//
// The removal sweep runs once, after the last read transaction that could see the removed files
// completed: it removes their live-set entries and deletes each file, or moves it aside under
// "<name>.<n>.quarantine" when it was quarantined. Failed deletions and moves are ignored.

#include <filesystem>
#include <vector>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/open/store_files.h"

namespace oskel::bytes {

class Quarantine {
 public:
  static void add_stable_span(LiveSet& live, const StableSpanModel& e);
  static void add_column_span(LiveSet& live, const ColumnSpanModel& e);
  static void add_ingest_buf(LiveSet& live, const IngestBufModel& e);

  // The caller holds the column span / stable span lock.
  static bool is_quarantined(const LiveSet::ColumnSpanGuard&, const LiveSet& live,
                             const ColumnSpanModel& e);
  static bool is_stable_span_quarantined(const LiveSet::StableSpanGuard&, const LiveSet& live,
                                         const StableSpanModel& e);
  // Takes the ingest lock itself.
  static bool is_ingest_buf_quarantined(LiveSet& live, const IngestBufModel& e);

  // Whether the stable span table, the table of the regions a read planner yields, holds the key
  // with a count over 2. The caller holds the stable span lock.
  static bool is_region_quarantined(const LiveSet::StableSpanGuard&, const LiveSet& live,
                                    const QuarantineKey& key);
};

// A file of a document collection to delete, with the collection that lists it.
struct RemovedCollectionFile {
  std::filesystem::path path;
  CollectionKey collection;
};

// What one executed change leaves to the sweep, in the order the sweep treats it.
struct RemovedFiles {
  std::vector<RemovedCollectionFile> collection_files;
  std::vector<DocumentCollectionModel> collections;
  std::vector<IngestBufModel> stream_ingest_bufs;
  StoreFiles files;
  std::vector<StableSpanModel> stable_spans;
  std::vector<IndexSetModel> index_sets;
  std::vector<IngestBufModel> series_ingest_bufs;
  std::vector<ColumnSpanModel> column_spans;

  // Runs the sweep with the kernel's live set; consumes the lists.
  void sweep(LiveSet& live);
};

}  // namespace oskel::bytes
