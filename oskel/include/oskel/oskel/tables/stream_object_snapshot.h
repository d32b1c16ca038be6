#pragma once

// The storage side of a query snapshot, and the partitions of a stream read that travel with it.
//
// A storage snapshot is one read transaction of the store, begun when the snapshot is created;
// every partitioned read forks it, so partitions planned over one snapshot and read later see the
// same store state. Its one operation lists the files a query over the snapshot may read, each
// with how much of it: the id range of a span, the byte length of an ingest buffer as the
// snapshot sees it. Files held in quarantine are left out.
//
// The query engine's snapshot (`queries::Snapshot`) keeps its sources by type; the storage
// snapshot is the only source there is, and the stream reads it back from there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::tables {

// Half-open [start, end).
struct IdRange {
  u128 start = 0;
  u128 end = 0;
  friend bool operator==(const IdRange&, const IdRange&) = default;
};

// Half-open [start, end) of bytes of a file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One file a partition reads. `byte_range`, when present, starts at 0 and ends at the number of
// bytes of the file the read may use (ingest buffers grow while they are read).
struct PartitionFile {
  u128 id = 0;
  std::optional<ByteRange> byte_range;
  std::optional<IdRange> id_range;
  friend bool operator==(const PartitionFile&, const PartitionFile&) = default;
};

// One partition of a stream read: the ids [range.start, range.end) over `files`.
struct StreamPartition {
  IdRange range;
  std::vector<PartitionFile> files;
  friend bool operator==(const StreamPartition&, const StreamPartition&) = default;
};

// One entry per file of the map, in the map's order. "reader files are always limited" stops the
// program when there is no map.
std::vector<PartitionFile> partition_files(const std::optional<bytes::FileSet>& files);

class StorageEngineSnapshot {
 public:
  static constexpr std::string_view kTypeName = "oskel::byte_storage::StorageEngineSnapshot";

  explicit StorageEngineSnapshot(bytes::KernelReadTransaction txn) : txn_(std::move(txn)) {}
  StorageEngineSnapshot(const StorageEngineSnapshot&) = delete;
  StorageEngineSnapshot& operator=(const StorageEngineSnapshot&) = delete;
  ~StorageEngineSnapshot();

  // A snapshot on a new read transaction of `store`; BeginTransaction when none can begin.
  static Result<std::shared_ptr<const StorageEngineSnapshot>, bytes::StoreError> create(
      const bytes::Store& store);

  // Every ingest buffer (stream and series) with its length as the snapshot sees it, every
  // stable span and column span with a non-empty range and that range; quarantined files left
  // out. BuildFileSet when a buffer's length cannot be read.
  Result<std::vector<PartitionFile>, bytes::StoreError> files() const;

  // A new read transaction on the snapshot's view.
  bytes::KernelReadTransaction fork() const { return txn_.fork(); }
  const bytes::KernelReadTransaction& transaction() const { return txn_; }

 private:
  bytes::KernelReadTransaction txn_;
};

// The query snapshot's storage source; null when it holds none.
const StorageEngineSnapshot* storage_engine_source(const queries::Snapshot& snapshot);

// Puts `source` into `snapshot`. "the snapshot already has a
// `oskel::byte_storage::StorageEngineSnapshot` source in it" when one was added before.
Result<void> add_storage_source(queries::Snapshot& snapshot,
                                std::shared_ptr<const StorageEngineSnapshot> source);

}  // namespace oskel::tables
