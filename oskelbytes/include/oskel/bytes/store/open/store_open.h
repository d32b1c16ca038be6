#pragma once

// Opening a store directory. The metadata is the one list of the store's data files: open reads
// every file record from it, checks that each listed file is there, sets aside whatever file of
// the store the metadata (or a replication follower's checkpoint) does not claim, and builds the
// kernel's models from the records. A listed file that is missing is tolerated where a reader can
// cope with it later (stream and series files of a standalone store: the live set and the
// quarantine answer for them); a missing document collection, or any missing file of a clustered
// store, fails the open, since a collection or a replica cannot be rebuilt from what is left.
//
// Metadata values come from disk: a record that does not decode, names no file of the store
// directory or refers to a record that is not there fails the open with an error naming it; the
// open never goes on with such a record and never stops the program over one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "oskel/bytes/store/replication/leader/leader_model.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/operations/write_states.h"
#include "oskel/bytes/store/metadata/metadata.h"
#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/bytes/store/kernel/store_lock.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// The open mode byte: only kOpenClustered is told apart; every other value opens standalone.
inline constexpr std::uint8_t kOpenStandalone = 0;
inline constexpr std::uint8_t kOpenClustered = 2;

// The series buffer with the greatest tick range when the store opened (the last of that tick),
// or nothing when the series had no buffer.
struct LastSeriesBufCell {
  std::mutex mu;
  std::optional<std::pair<TickRange, IngestBufModel>> value;
};

// What an opened store owns beside its kernel. The lock is held for as long as this lives.
struct StoreResources {
  StoreLock lock;
  StoreFiles files;
  std::shared_ptr<const StoreParams> params;
  // New at every open.
  InstanceId instance_id;
  std::shared_ptr<LastSeriesBufCell> last_series_buf;
};

// The data files the metadata lists, as model records in ascending key order per kind.
struct StoreFileListing {
  std::vector<IngestBufModel> stream_bufs;
  std::vector<StableSpanModel> stable_spans;
  std::vector<IngestBufModel> series_bufs;
  std::vector<ColumnSpanModel> column_spans;
  std::vector<DocumentCollectionModel> collections;
  // The committed length of every ingest buffer whose record carries a write head.
  WriteStates write_states;
  // Every path a record names (data and index files), in record order; a path named twice is
  // listed twice.
  std::vector<std::filesystem::path> listed;
  // The listed paths whose file metadata cannot be read.
  std::set<std::filesystem::path> missing;
  // Whether a document collection's file is among the missing.
  bool collection_missing = false;
};

// Reads the file records of the five kinds from the committed metadata: ingest buffers of the
// stream ("strmbf2-"), stable spans with their index sets ("stblsp3-", "indxset-"), series
// buffers ("srisbf2-"), column spans ("colspan-") and document collections ("doccoll-"). A key
// that is not an 8-byte prefix and a 16-byte id is skipped. An ingest buffer's tick start is
// aligned down to `tick_interval` (not 0). Errors: OpenMetadataStore around the
// MetadataValueError of a value that does not decode, of a file name that is not a single name
// in the store directory, or of a last-modified time out of range; Open with "missing index
// model metadata ..." for a span naming an index set that has no record.
Result<StoreFileListing, StoreError> list_store_files(const Metadata& md, const StoreFiles& files,
                                                      u128 tick_interval);

}  // namespace oskel::bytes
