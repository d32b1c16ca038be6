#pragma once

// What a store holds, as replication compares it: its document collections and, per file kind,
// the snapshot record of every file, keyed by schema and file id. Leader and follower both
// describe their store so; `ReplicationSnapshot::build` compares a target snapshot with the
// current one and yields what must change to turn the current store into the target: the
// document collections whose value differs and an ordered list of manifest operations.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/replication/snapshot/manifest_operation.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_diff_error.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_number.h"
#include "oskel/bytes/store/replication/snapshot/snapshot_records.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

class KernelReadTransaction;

// The value of a document collection: a number or a text.
using DocumentCollectionValue = std::variant<u128, std::string>;

// Whether the current value of a document collection equals the target's. Numbers compare as
// numbers and texts byte-wise. A target text against a current number is read as an unsigned
// decimal with an optional leading '+' ("+42" and "042" equal 42; "", "+", "-42", "42x" and
// values beyond 128 bits equal nothing). A current text against a target number compares the
// number's plain decimal digits with the text byte-wise (so "+42" does not equal 42).
bool document_collection_values_equal(const DocumentCollectionValue& current,
                                      const DocumentCollectionValue& target);

// The key of a file in a snapshot.
struct SnapshotKey {
  Schema schema = Schema::Stream;
  FileId file_id;
  friend bool operator==(const SnapshotKey&, const SnapshotKey&) = default;
};

// Hashes with a per-process random seed: the keys come from a peer.
struct SnapshotKeyHash {
  using is_avalanching = std::true_type;
  std::size_t operator()(const SnapshotKey& key) const noexcept;
};
struct SnapshotNameHash {
  using is_avalanching = std::true_type;
  std::size_t operator()(const std::string& name) const noexcept;
};

// An ingest buffer with its length in bytes on its store.
struct IngestBufSnapshotEntry {
  IngestBufSnapshot buf;
  std::uint64_t length = 0;
  friend bool operator==(const IngestBufSnapshotEntry&, const IngestBufSnapshotEntry&) = default;
};

// Which differences become operations. The leader passes the four deletes on and the four
// replaces off; a follower planning its fetches passes all eight on.
struct ReplicationSnapshotBuildOptions {
  // Files of the current snapshot that the target lacks are deleted.
  bool delete_ingest_bufs = false;
  bool delete_stable_spans = false;
  bool delete_index_sets = false;
  bool delete_column_spans = false;
  // A changed file is deleted and created again instead of appended to or shrunk.
  bool replace_ingest_bufs = false;
  bool replace_stable_spans = false;
  bool replace_index_sets = false;  // no effect: index sets never change in place
  bool replace_column_spans = false;

  static ReplicationSnapshotBuildOptions all() {
    return {true, true, true, true, true, true, true, true};
  }
  // The leader's: deletes on, replaces off.
  static ReplicationSnapshotBuildOptions deletes_only() {
    return {true, true, true, true, false, false, false, false};
  }
};

struct DocumentCollectionChange {
  std::string name;
  // The target's value.
  DocumentCollectionValue value;
  friend bool operator==(const DocumentCollectionChange&,
                         const DocumentCollectionChange&) = default;
};

struct ReplicationSnapshotDiff {
  // In the target's iteration order.
  std::vector<DocumentCollectionChange> document_collections;
  // Stable spans, then column spans, then ingest buffers, then index sets; in each group deletes,
  // then creates, then shrinks and appends; then by `order_within_tick` (buffers), file id and
  // the order in which they were found.
  std::vector<ManifestOperation> operations;
};

class ReplicationSnapshot {
 public:
  template <class V>
  using Map = boost::unordered_flat_map<SnapshotKey, V, SnapshotKeyHash>;

  boost::unordered_flat_map<std::string, DocumentCollectionValue, SnapshotNameHash>
      document_collections;
  Map<StableSpanSnapshot> stable_spans;
  // Keyed by the index set's own file id.
  Map<IndexSetSnapshot> index_sets;
  Map<IngestBufSnapshotEntry> ingest_bufs;
  Map<ColumnSpanSnapshot> column_spans;
  // The state the snapshot describes: the view's model and write-state generations.
  SnapshotNumber number;

  // The store as a read view holds it: every store parameter by name (in the map of named
  // values), every ingest buffer with its committed length (the view's write state, else the
  // model's size override, else the size of its file: ReadMetadata when that cannot be read),
  // every stable span, the index set of every span that has one, and every column span.
  static Result<ReplicationSnapshot, KernelError> capture(const KernelReadTransaction& view);

  // Adding a record replaces one under the same key.
  void add_document_collection(std::string name, DocumentCollectionValue value);
  void add_stable_span(StableSpanSnapshot span);
  void add_index_set(IndexSetSnapshot index);
  void add_ingest_buf(IngestBufSnapshot buf, std::uint64_t length);
  void add_column_span(ColumnSpanSnapshot span);

  // Removes and returns the entry under the key, if any.
  std::optional<StableSpanSnapshot> take_stable_span(const SnapshotKey& key);
  std::optional<IndexSetSnapshot> take_index_set(const SnapshotKey& key);
  std::optional<IngestBufSnapshotEntry> take_ingest_buf(const SnapshotKey& key);
  std::optional<ColumnSpanSnapshot> take_column_span(const SnapshotKey& key);

  // What turns `current` into `target`. `current` is consumed: each matched entry is taken out
  // of it, so what is left at the end is what the target lacks. Fails when a changed span is to
  // be shrunk (replacing is off) to a range that misses its current range or covers all of it.
  static std::expected<ReplicationSnapshotDiff, SnapshotDiffError> build(
      const ReplicationSnapshot& target, ReplicationSnapshot current,
      const ReplicationSnapshotBuildOptions& options);
};

// The snapshot records of the model's records.
IngestBufSnapshot ingest_buf_snapshot(const IngestBufModel& buf, std::uint64_t read_head);
StableSpanSnapshot stable_span_snapshot(const StableSpanModel& span);
ColumnSpanSnapshot column_span_snapshot(const ColumnSpanModel& span);

// Orders operations as `ReplicationSnapshotDiff::operations` says, keeping the given order
// among equal keys.
void sort_manifest_operations(std::vector<ManifestOperation>& ops);

}  // namespace oskel::bytes
