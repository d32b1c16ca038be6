#pragma once

// Partitioned record reads: the query snapshot that every partition of one query reads through,
// and the query engine's side of an object's "partition records" value.
//
// How a partitioned read runs:
//   1. The materializer meets the first parallel level of a query. It creates one empty
//      `Snapshot`, has the single provider of "create snapshot" (`sys_storage`) fill it, and keeps
//      it for the whole dataflow: every parallel level of the query, and every partition of each,
//      reads through that one snapshot.
//   2. For each parallel level it takes the source's "partition records" value, dynamic_casts it
//      to `QueryPartitionSelect` and calls `partitions` with the snapshot and a
//      `PartitionRequest` built from the level. Each returned partition becomes one segment
//      vertex, in list order (segment 0 first).
//   3. When a segment vertex runs (on a managed thread), the vertex input compiler takes the
//      source's "partition records" value again and calls `select_partition` with the same
//      snapshot, the vertex's partition, the vertex's task, the query runtime, the vertex's
//      blocks and the read's `SelectRequest`. The result is the vertex's whole row stream: the
//      implementation reads the partition's records, filters and projects them and links the
//      blocks over them (`link_select_source`, queries/linker/link.h).
//
// Both operations may be called any number of times on one value and from several threads at
// once (segments of one level compile their inputs in parallel); each call that reads storage
// forks its own transaction from the snapshot's source.
//
// A snapshot source is any shared object stored under the 128-bit identity of its full type
// name. The store's read transaction (`oskel::byte_storage::StorageEngineSnapshot`) is the only
// kind; it lives in the store library, above this one, so the map holds it type-erased and the
// store side reads it back with `Snapshot::get<T>()` (T names itself with `kTypeName`).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "oskel/queries/exec/rowset_cache_key.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/runtime/capabilities/partition_select.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/type_identity.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// ---- the query snapshot -----------------------------------------------------------------------

// The sources a query's partitioned reads see, by type. Filled once by the create-snapshot
// capability, then read only (shared by every vertex of the dataflow through
// `SnapshotHandle`).
class Snapshot {
 public:
  // Adds `source` under `type`. A snapshot that already holds any source stops the program with
  // "snapshots with multiple sources are not currently supported" (one kind of source exists).
  void add_source(runtime::TypeIdentity type, std::shared_ptr<const void> source);

  // The storage source: `T::kTypeName` names the type ("oskel::byte_storage::StorageEngineSnapshot").
  template <class T>
  void add(std::shared_ptr<const T> source) {
    add_source(runtime::type_identity(T::kTypeName), std::static_pointer_cast<const void>(source));
  }

  // The source stored under `type`; null when there is none.
  std::shared_ptr<const void> find(runtime::TypeIdentity type) const;
  template <class T>
  std::shared_ptr<const T> get() const {
    return std::static_pointer_cast<const T>(find(runtime::type_identity(T::kTypeName)));
  }

  bool empty() const { return !source_; }

 private:
  runtime::TypeIdentity type_ = 0;
  std::shared_ptr<const void> source_;
};

using SnapshotHandle = std::shared_ptr<const Snapshot>;

// ---- partitions -------------------------------------------------------------------------------

// One partition of a source as its `partitions` operation returned it. The query engine only
// carries it from the materializer to the segment vertex that reads it; the source derives its
// own partition type and casts back in `select_partition`.
class SourcePartition {
 public:
  virtual ~SourcePartition() = default;

  // The stored files the partition covers, from which a partitioned procedure call's rowset
  // cache key is computed; none when its data is not fixed by its description (a file read to
  // whatever end it has when read), so its rows are never cached.
  virtual std::optional<RowsetCacheKeySource> rowset_cache_key_source() const {
    return std::nullopt;
  }
};

using PartitionHandle = std::shared_ptr<const SourcePartition>;

// What the materializer asks `partitions` for, from one parallel level and its read.
struct PartitionRequest {
  // The level's partitioning is `Windowed`; `window_origin` and `window_width` are 0 otherwise.
  // Both are in id space (the plan's timestamp-unit window moved into the high 64 bits).
  bool windowed = false;
  u128 window_origin = 0;
  u128 window_width = 0;
  // The read's id bounds.
  IdBounds bounds;
  // The read's producer arguments without bookmarks: index instructions and byte filters
  // (fragment matchers), in the read's order.
  std::vector<PlanDirective> args;
  // The read scans backwards.
  bool backwards = false;
  // The level's send has no partitioning at all: one partition for the whole read. Never set
  // together with `windowed`.
  bool single = false;
};

// ---- the "partition records" value -------------------------------------------------------------

// The query engine's side of an object's "partition records" value (`stream`, `series`): the
// object's value derives from this class; the engine dynamic_casts the value it took.
class QueryPartitionSelect : public runtime::PartitionSelectOperations {
 public:
  // The partitions of a read over `snapshot`, in segment order. Errors end the query; a snapshot
  // without the object's source fails with the object's message ("the snapshot doesn't include
  // a source for the event stream").
  virtual Result<std::vector<PartitionHandle>> partitions(
      const Snapshot& snapshot, const PartitionRequest& request) const = 0;

  // The row stream of one partition: its records through the request's bounds (clipped to the
  // partition), condition and projection, with `blocks` linked over them. `partition` is one of
  // the handles that `partitions` returned for the same snapshot.
  virtual Result<std::unique_ptr<value::RowStream>> select_partition(
      const Snapshot& snapshot, const PartitionHandle& partition,
      const runtime::TaskDescriptor& task, const QueryRuntime& runtime, std::deque<Block> blocks,
      SelectRequest request) const = 0;
};

}  // namespace oskel::queries
