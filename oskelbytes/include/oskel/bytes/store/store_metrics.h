/*
 * Defines the counter type, the table that holds one counter per countable store event, and the
 * calls that list them. Code elsewhere in the store reaches the shared table through
 * StoreMetrics::get, picks a field and adds to it. A listing goes the other way: it walks the
 * table by catalogue position and copies out descriptors with their values. Fields are grouped by
 * store part, so declaration order differs from catalogue order, and related counters can sit in
 * distant blocks. One field is a reference to a cell owned by the engine's own table and stays
 * outside the 178.
 */
#pragma once

// Process-wide counters of the store library, one block per part of the store. Each is an atomic
// 64-bit count with its published name and description.
//
// The storage catalogue: 178 counters in a fixed order (a metric's position is its row in the
// metric listing), every one of the counter kind. The table belongs to the process: created on
// first use, never reset, shared by every store opened in the process. Counting names the field
// and costs one relaxed atomic add.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oskel/runtime/engine_metrics.h"
#include "oskel/runtime/metrics.h"

namespace oskel::bytes {

// A store counter is a runtime metric cell of the counter kind, raised by one (or by n) with an
// atomic add.
struct StoreCounter : runtime::MetricCell {
  // Fixes the kind to kCounter, so a field supplies just its two texts. Both are views: the
  // literals used in StoreMetrics live as long as the program, whereas text built at run time
  // could disappear while the cell is still listed.
  constexpr StoreCounter(std::string_view name, std::string_view description)
      : MetricCell(name, runtime::MetricKind::kCounter, description) {}

  // The qualified call is needed. This add hides the one in MetricCell, so a plain add(n) here
  // would call itself without end. The default of 1 suits event counters, while counters of bytes
  // or records can pass a larger n. Adding 0 leaves the value as it was, and the unsigned 64-bit
  // sum wraps at 2^64 instead of failing.
  void add(std::uint64_t n = 1) noexcept { MetricCell::add(n); }
  // A single atomic load, which says nothing about other counters. Two get calls are two separate
  // moments, so a sum or difference of counters is approximate while the store is working.
  std::uint64_t get() const noexcept { return load(); }
};

// The table has 178 StoreCounter fields, matching kCatalogueSize, and the SharedCounter is not
// among them. A new counter therefore needs a field, a larger kCatalogueSize and its place in the
// catalogue order. The published names are the field names in upper case, but nothing checks this:
// a misspelt literal compiles and is published as it stands. The reference inside SharedCounter
// also means that one table cannot be assigned over another.
struct StoreMetrics {
  StoreCounter keyvalues_open{"KEYVALUES_OPEN", "A key value store was opened."};
  StoreCounter keyvalues_transaction_begin{"KEYVALUES_TRANSACTION_BEGIN",
                                           "A key value store transaction was started."};
  StoreCounter keyvalues_transaction_commit{"KEYVALUES_TRANSACTION_COMMIT",
                                            "A key value store transaction was committed."};
  StoreCounter keyvalues_transaction_abort{"KEYVALUES_TRANSACTION_ABORT",
                                           "A key value store transaction was aborted."};
  StoreCounter keyvalues_read{"KEYVALUES_READ", "A key value store was read."};
  // Marks a read that stopped early at corrupt data. The entries read before that point may
  // already have been used, so a rise here means possibly incomplete results and not simply a
  // failed call.
  StoreCounter keyvalues_read_failed_truncated{
      "KEYVALUES_READ_FAILED_TRUNCATED",
      "A key values read operation encountered corrupt data and returned early."};
  StoreCounter kernel_metadata_store_open{"KERNEL_METADATA_STORE_OPEN",
                                          "A metadata store was opened."};
  StoreCounter kernel_metadata_store_checkpoint{"KERNEL_METADATA_STORE_CHECKPOINT",
                                                "The metadata store was checkpointed."};
  // Declared ahead of the ingest buffer block, apart from the begin, add and commit counters it
  // belongs with. Compare it with INGEST_BUF_WRITE_BEGIN when looking for write blocks that did
  // not commit.
  StoreCounter ingest_buf_write_abort{"INGEST_BUF_WRITE_ABORT",
                                      "An ingest buffer write was aborted."};

  // Ingest buffers.
  StoreCounter ingest_buf_write_begin{"INGEST_BUF_WRITE_BEGIN",
                                      "An ingest buffer write block was begun."};
  // Counts records, whereas the begin and commit counters beside it count blocks. A block of 20
  // records that commits is 1 begin, 20 adds and 1 commit, so adds divided by commits gives a
  // rough mean block size.
  StoreCounter ingest_buf_write_add{"INGEST_BUF_WRITE_ADD",
                                    "A record was written to an ingest buf."};
  StoreCounter ingest_buf_write_commit{"INGEST_BUF_WRITE_COMMIT",
                                       "An ingest buffer write block was committed."};
  StoreCounter ingest_buf_write_direct_begin{"INGEST_BUF_WRITE_DIRECT_BEGIN",
                                             "A direct ingest buffer write block was begun."};
  StoreCounter ingest_buf_write_direct_complete{
      "INGEST_BUF_WRITE_DIRECT_COMPLETE", "A direct ingest buffer write block was completed."};
  StoreCounter ingest_buf_read{"INGEST_BUF_READ", "An ingest buffer reader was opened."};
  StoreCounter ingest_buf_read_failed_truncated{
      "INGEST_BUF_READ_FAILED_TRUNCATED",
      "An ingest buf read operation encountered a truncated frame and terminated early."};
  // Kept apart from the truncated case above because the causes differ. A truncated frame ends too
  // soon, as after an interrupted write, while an invalid frame is present but its content is
  // corrupt. Both end the read early.
  StoreCounter ingest_buf_read_failed_invalid_frame{
      "INGEST_BUF_READ_FAILED_INVALID_FRAME",
      "An ingest buf read operation encountered corrupt data and terminated early."};
  StoreCounter ingest_buf_open{"INGEST_BUF_OPEN",
                               "An existing ingest buffer file was opened for writing."};

  // Stable spans.
  StoreCounter stable_span_read{"STABLE_SPAN_READ", "A stable span read operation began."};
  StoreCounter stable_span_read_sparse{"STABLE_SPAN_READ_SPARSE",
                                       "A stable span read operation began with a sparse index."};

  // Index sets.
  StoreCounter index_set_open{"INDEX_SET_OPEN", "An index set was opened."};
  StoreCounter index_set_open_unknown_kind{
      "INDEX_SET_OPEN_UNKNOWN_KIND",
      "A persistent index set contained an index of an unknown kind."};
  // The index's kind is recognised here but cannot be used, whereas INDEX_SET_OPEN_UNKNOWN_KIND
  // means the kind itself was not recognised. Keep the two cases apart when adding an index kind.
  StoreCounter index_set_open_unsupported_kind{
      "INDEX_SET_OPEN_UNSUPPORTED_KIND",
      "A persistent index set contained an index with a known, but unsupported kind."};
  // The set was readable and simply has no index under the requested id. An index that is there
  // but fails is counted by INDEX_SET_LOOKUP_FAILED, so the first points at indexing that has not
  // covered the id and the second at a damaged or unreadable index.
  StoreCounter index_set_lookup_missing{
      "INDEX_SET_LOOKUP_MISSING",
      "A queried index set did not contain an index with the requested id."};
  StoreCounter index_set_lookup_failed{
      "INDEX_SET_LOOKUP_FAILED",
      "A queried index set contained a requested index, but the index itself failed."};
  StoreCounter index_set_create{"INDEX_SET_CREATE", "An index set was added to the store."};
  StoreCounter index_set_remove{"INDEX_SET_REMOVE", "An index set was removed from the store."};

  // Column spans.
  StoreCounter column_span_create{"COLUMN_SPAN_CREATE", "A column span was added to the store."};
  StoreCounter column_span_read{"COLUMN_SPAN_READ", "A column span file was opened for reading."};
  // Counts a span entering the live set, which is a different event from COLUMN_SPAN_READ, where a
  // span's file is opened for reading, and from COLUMN_SPAN_CREATE, where a new span joins the
  // store.
  StoreCounter column_span_open{"COLUMN_SPAN_OPEN", "A column span was opened in the live set."};
  StoreCounter column_span_remove{"COLUMN_SPAN_REMOVE",
                                  "A column span was removed from the live set."};
  StoreCounter column_span_quarantine{"COLUMN_SPAN_QUARANTINE",
                                      "A read failure of a column span was recorded."};

  // Compression choice and index partitions.
  StoreCounter stream_compress_builder_fallback_no_trainer{
      "STREAM_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
      "A new file used fallback compression because no dictionary trainer is available."};
  StoreCounter stream_compress_builder_fallback_too_small{
      "STREAM_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
      "A new file used fallback compression because its estimated size is too small."};
  StoreCounter stream_compress_builder_fallback_poor_coverage{
      "STREAM_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
      "A new file used fallback compression because the estimated dictionary coverage is too "
      "small."};
  StoreCounter stream_compress_builder_jz{"STREAM_COMPRESS_BUILDER_JZ",
                                          "A new file used dictionary compression."};
  // The four series counters and the four docs counters repeat the descriptions of the stream
  // group word for word. A reader of the metric listing can tell the rows apart by name alone, so
  // the prefix must stay correct when one of these is copied.
  StoreCounter series_compress_builder_fallback_no_trainer{
      "SERIES_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
      "A new file used fallback compression because no dictionary trainer is available."};
  StoreCounter series_compress_builder_fallback_too_small{
      "SERIES_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
      "A new file used fallback compression because its estimated size is too small."};
  StoreCounter series_compress_builder_fallback_poor_coverage{
      "SERIES_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
      "A new file used fallback compression because the estimated dictionary coverage is too "
      "small."};
  StoreCounter series_compress_builder_jz{"SERIES_COMPRESS_BUILDER_JZ",
                                          "A new file used dictionary compression."};
  StoreCounter docs_compress_builder_fallback_no_trainer{
      "DOCS_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
      "A new file used fallback compression because no dictionary trainer is available."};
  StoreCounter docs_compress_builder_fallback_too_small{
      "DOCS_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
      "A new file used fallback compression because its estimated size is too small."};
  StoreCounter docs_compress_builder_fallback_poor_coverage{
      "DOCS_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
      "A new file used fallback compression because the estimated dictionary coverage is too "
      "small."};
  StoreCounter docs_compress_builder_jz{"DOCS_COMPRESS_BUILDER_JZ",
                                        "A new file used dictionary compression."};
  StoreCounter stream_indexer_partition_begin{"STREAM_INDEXER_PARTITION_BEGIN",
                                              "A partition of an indexer was created."};
  StoreCounter stream_indexer_partition_complete{"STREAM_INDEXER_PARTITION_COMPLETE",
                                                 "An index partition was completed."};
  StoreCounter stream_indexer_partition_merge{"STREAM_INDEXER_PARTITION_MERGE",
                                              "The indexer merged a partition."};
  // Counted here, where partitions run, but the cell is the engine catalogue's: one cell, listed
  // once, with the engine's description.
  struct SharedCounter {
    // A reference, so it must be bound when the table is built and cannot be pointed elsewhere
    // later. Tables built separately have their own StoreCounter values but share this one cell,
    // so a test on a private table still sees adds made elsewhere in the process.
    runtime::MetricCell& cell;
    // Has the same shape as StoreCounter::add, so counting code is written alike for both kinds of
    // field. No qualification is needed here because the call goes to another object.
    void add(std::uint64_t n = 1) noexcept { cell.add(n); }
    std::uint64_t get() const noexcept { return cell.load(); }
  };
  // Building a StoreMetrics looks up this cell, so the engine's catalogue has to be usable at that
  // moment. The field is not a StoreCounter, which is why cell(), returning StoreCounter&, cannot
  // hand it out.
  SharedCounter indexer_execute_parallel_partition{
      runtime::EngineMetrics::cell(runtime::EngineMetric::kIndexerExecuteParallelPartition)};

  // Metadata.
  StoreCounter kernel_metadata_store_create{"KERNEL_METADATA_STORE_CREATE",
                                            "A metadata store was created."};
  // Recovery comes after the lock in Store::open, so an attempt refused because another open holds
  // the store does not get as far as this event.
  StoreCounter store_open{"STORE_OPEN", "A store's metadata was recovered at open."};

  // Store kernel.
  StoreCounter kernel_sync_lock_acquired{"KERNEL_SYNC_LOCK_ACQUIRED",
                                         "The number of times the sync lock was acquired."};
  // Acquired minus released estimates how many locks are held, but the two loads are separate.
  // Suppose both stand at 5, acquired is loaded as 5, another thread then takes and frees the
  // lock, and released is loaded as 6: the unsigned difference 5 - 6 wraps to 2^64 - 1. Treat the
  // difference as signed, or ignore small negative results. The same holds for the write and
  // maintenance lock pairs.
  StoreCounter kernel_sync_lock_released{"KERNEL_SYNC_LOCK_RELEASED",
                                         "The number of times the sync lock was released."};
  StoreCounter kernel_write_lock_acquired{"KERNEL_WRITE_LOCK_ACQUIRED",
                                          "The number of times the write lock was acquired."};
  StoreCounter kernel_write_lock_released{"KERNEL_WRITE_LOCK_RELEASED",
                                          "The number of times the write lock was released."};
  StoreCounter kernel_maintenance_lock_acquired{
      "KERNEL_MAINTENANCE_LOCK_ACQUIRED", "The number of times the maintenance lock was acquired."};
  StoreCounter kernel_maintenance_lock_released{
      "KERNEL_MAINTENANCE_LOCK_RELEASED", "The number of times the maintenance lock was released."};
  StoreCounter read_transaction_begin{"READ_TRANSACTION_BEGIN", "A read transaction began."};
  StoreCounter read_transaction_fork{
      "READ_TRANSACTION_FORK",
      "A read transaction started by forking an existing read transaction."};
  StoreCounter read_transaction_complete{"READ_TRANSACTION_COMPLETE",
                                         "A read transaction was completed."};
  // A dirty completion is a transaction dropped without its explicit completion step, as happens
  // when an early error return destroys it. A few can be ordinary error paths; steady growth
  // points at a caller that forgets to complete.
  StoreCounter read_transaction_dirty_complete{
      "READ_TRANSACTION_DIRTY_COMPLETE",
      "A read transaction was dropped without being cleanly completed."};
  StoreCounter write_transaction_begin{"WRITE_TRANSACTION_BEGIN", "A write transaction began."};
  StoreCounter write_transaction_complete{"WRITE_TRANSACTION_COMPLETE",
                                          "A write transaction was completed."};
  // With the two counters above it this accounts for begun write transactions. For example, 10
  // begun, 7 completed and 2 dropped leaves about 1 still open.
  StoreCounter write_transaction_dirty_complete{
      "WRITE_TRANSACTION_DIRTY_COMPLETE",
      "A write transaction was dropped without being cleanly completed."};
  StoreCounter maintenance_transaction_begin{"MAINTENANCE_TRANSACTION_BEGIN",
                                             "A maintenance transaction began."};
  // The clash reaches callers under different errors: a series truncation reports
  // MaintenanceAlreadyRunning, while Store::begin_replication_follower reports
  // ReplicationFollowerAlreadyRunning when a maintenance transaction holds the place. Look here
  // for how often maintenance work collides, whatever the caller was told.
  StoreCounter maintenance_transaction_begin_failed_in_progress{
      "MAINTENANCE_TRANSACTION_BEGIN_FAILED_IN_PROGRESS",
      "A maintenance transaction could not be started because one was already running."};
  StoreCounter maintenance_transaction_complete{"MAINTENANCE_TRANSACTION_COMPLETE",
                                                "A maintenance transaction was completed."};
  StoreCounter maintenance_transaction_dirty_complete{
      "MAINTENANCE_TRANSACTION_DIRTY_COMPLETE",
      "A maintenance transaction was dropped without being cleanly completed."};
  // The transaction keeps its lock across this step, so the generation can move several times
  // between one maintenance lock acquisition and its release. Advances may therefore outnumber
  // MAINTENANCE_TRANSACTION_BEGIN without any transaction being lost.
  StoreCounter maintenance_transaction_advance_generation{
      "MAINTENANCE_TRANSACTION_ADVANCE_GENERATION",
      "A maintenance transaction advanced its store generation without releasing its lock."};
  // The matching begin counter, FOLLOW_TRANSACTION_BEGIN, is in the last block of the table,
  // beside the lead transaction counters.
  StoreCounter follow_transaction_complete{"FOLLOW_TRANSACTION_COMPLETE",
                                           "A follow transaction was completed."};
  StoreCounter follow_transaction_dirty_complete{
      "FOLLOW_TRANSACTION_DIRTY_COMPLETE",
      "A `FollowTransaction` was dropped without being explicitly completed."};
  StoreCounter params_write_begin{"PARAMS_WRITE_BEGIN", "A store parameter writer was created."};
  // Counts values, not writers: one writer that updates 4 parameters adds 4 here and 1 to
  // PARAMS_WRITE_BEGIN.
  StoreCounter params_write_set_value{"PARAMS_WRITE_SET_VALUE",
                                      "The number of parameter values updated."};

  // Live set.
  StoreCounter stable_span_open{"STABLE_SPAN_OPEN", "A stable span was opened in the live set."};
  StoreCounter stable_span_remove{"STABLE_SPAN_REMOVE",
                                  "A stable span was removed from the store."};
  // Records that reading the span failed, which is separate from STABLE_SPAN_REMOVE, where the
  // span leaves the store. A rise here without a removal means that the store still lists a span
  // it had trouble reading.
  StoreCounter stable_span_quarantine{"STABLE_SPAN_QUARANTINE",
                                      "A read failure of a stable span was recorded."};
  StoreCounter ingest_buf_remove{"INGEST_BUF_REMOVE",
                                 "An ingest buffer was removed from the store."};
  StoreCounter ingest_buf_quarantine{"INGEST_BUF_QUARANTINE",
                                     "A read failure of an ingest buffer was recorded."};
  StoreCounter doccoll_remove{"DOCCOLL_REMOVE", "A document collection was removed."};

  // Roles and replication.
  StoreCounter store_become_leader{"STORE_BECOME_LEADER", "The store became the leader."};
  // A failing promotion callback is counted and its error dropped, so the promotion itself still
  // succeeds and this counter is the lasting trace. With three registered callbacks of which the
  // second fails, STORE_BECOME_LEADER and this counter each rise by one, and the third callback
  // still runs. The callbacks are registered through Store::on_become_leader and run once, so a
  // later promotion does not retry the failed one.
  StoreCounter store_become_leader_callback_failed{
      "STORE_BECOME_LEADER_CALLBACK_FAILED",
      "A callback provided to the kernel failed during promotion to leader."};
  StoreCounter store_become_follower{"STORE_BECOME_FOLLOWER", "The store became a follower."};
  // Shares its description with REPLICATION_FOLLOWER_BEGIN in the last block, as the two commit
  // counters and the two abort counters share theirs. The name alone tells which side of the
  // exchange did the counting. When two stores of one process replicate with each other, both
  // sides add to the same table.
  StoreCounter replication_leader_begin{"REPLICATION_LEADER_BEGIN",
                                        "A replication exchange was started."};
  StoreCounter replication_follower_commit{"REPLICATION_FOLLOWER_COMMIT",
                                           "A replication exchange was committed."};

  // Kernel execution.
  StoreCounter kernel_operations_exec{"KERNEL_OPERATIONS_EXEC",
                                      "The kernel executed a set of operations."};
  // Narrower than KERNEL_OPERATIONS_EXEC: it marks metadata writes made while a set of operations
  // is executed. The gap between the two is a hint of sets that ran without such a write.
  StoreCounter kernel_operations_write_metadata{
      "KERNEL_OPERATIONS_WRITE_METADATA",
      "The kernel wrote to metadata while executing operations."};
  StoreCounter doccoll_create{"DOCCOLL_CREATE", "A document collection record was written."};
  StoreCounter ingest_buf_create{"INGEST_BUF_CREATE", "An ingest buffer record was written."};
  StoreCounter stable_span_create{"STABLE_SPAN_CREATE", "A complete stable span was built."};
  StoreCounter params_write_commit{"PARAMS_WRITE_COMMIT",
                                   "A store parameter writer committed its parameters."};

  // Event stream.
  StoreCounter stream_reader_begin{"STREAM_READER_BEGIN",
                                   "A stream reader was created from a read plan."};
  StoreCounter stream_reader_complete{"STREAM_READER_COMPLETE", "A stream reader was closed."};
  // An empty index result rules the span out before its records are read, so this is work saved
  // and not an error. The corrupted index set counter below is the opposite sign: there the index
  // could not be relied on.
  StoreCounter stable_span_read_skip{
      "STABLE_SPAN_READ_SKIP",
      "A stable span read operation was skipped because its index was empty."};
  StoreCounter stable_span_read_corrupted_index_set{
      "STABLE_SPAN_READ_CORRUPTED_INDEX_SET",
      "A stable span being read has a corrupted index set."};
  StoreCounter stream_deleter_begin{"STREAM_DELETER_BEGIN", "A delete operation began."};
  // Separate from the corrupted case below because the two call for different action: a span
  // without an index set may just not have been indexed yet, while a corrupted set exists and is
  // damaged.
  StoreCounter stream_deleter_stable_span_no_index_set{
      "STREAM_DELETER_STABLE_SPAN_NO_INDEX_SET",
      "A stable span being deleted from had no associated index set."};
  StoreCounter stream_deleter_stable_span_corrupted_index_set{
      "STREAM_DELETER_STABLE_SPAN_CORRUPTED_INDEX_SET",
      "A stable span being deleted from had a corrupted index set."};
  StoreCounter stream_deleter_stable_span_skip{"STREAM_DELETER_STABLE_SPAN_SKIP",
                                               "A stable span was skipped, its data being fully "
                                               "retained because it contained no index hits."};
  StoreCounter stream_truncate_ingest_buf_remove{
      "STREAM_TRUNCATE_INGEST_BUF_REMOVE", "An ingest buffer was removed by a stream truncation."};
  StoreCounter stream_truncate_stable_span_remove{
      "STREAM_TRUNCATE_STABLE_SPAN_REMOVE", "A stable span was removed by a stream truncation."};
  // A truncation narrows the span's logical range and does not rewrite its records, so a rise here
  // does not mean that the file became smaller.
  StoreCounter stream_truncate_stable_span_resize{"STREAM_TRUNCATE_STABLE_SPAN_RESIZE",
                                                  "A truncate operation resized a stable span."};
  StoreCounter stream_truncate_complete{"STREAM_TRUNCATE_COMPLETE",
                                        "A stream truncation completed."};
  StoreCounter stream_indexer_commit{"STREAM_INDEXER_COMMIT",
                                     "A stable span's index set was committed."};
  // Counts operations, while the _INGEST_BUF counter next to it counts inputs. Five buffers
  // coalesced into one new stable span are 1 here and 5 there, so the ratio shows how many buffers
  // go into a span.
  StoreCounter stream_coalesced_gen0{"STREAM_COALESCED_GEN0",
                                     "Coalesced ingest bufs into a new stable span."};
  StoreCounter stream_coalesced_gen0_ingest_buf{
      "STREAM_COALESCED_GEN0_INGEST_BUF", "An ingest buffer was coalesced into a new stable span."};
  // In the stream, gen1 merges an existing stable span with the ingest buffers that overlap it.
  // SERIES_COALESCED_GEN1 uses the same label for joining column spans together, so the two are
  // not comparable figures.
  StoreCounter stream_coalesced_gen1{
      "STREAM_COALESCED_GEN1", "Coalesced an existing stable span and overlapping ingest bufs."};
  StoreCounter stream_coalesced_gen1_ingest_buf{
      "STREAM_COALESCED_GEN1_INGEST_BUF",
      "An ingest buffer was coalesced along with its overlapping stable span."};
  // Counts single events, unlike the deleter's counters around it, which count operations, regions
  // or files. One delete that excludes 300 events adds 300 here and 1 to STREAM_DELETER_COMPLETE.
  StoreCounter stream_deleter_exclude_record{"STREAM_DELETER_EXCLUDE_RECORD",
                                             "A delete operation removed an event."};
  StoreCounter stream_deleter_complete{"STREAM_DELETER_COMPLETE",
                                       "A delete operation was completed."};
  StoreCounter stream_deleter_abandon{"STREAM_DELETER_ABANDON",
                                      "A delete operation was abandoned."};
  StoreCounter stream_deleter_stable_span_remove{"STREAM_DELETER_STABLE_SPAN_REMOVE",
                                                 "A stable span was removed by the deleter."};
  StoreCounter stream_deleter_ingest_buf_remove{"STREAM_DELETER_INGEST_BUF_REMOVE",
                                                "An ingest buf was removed by the deleter."};
  StoreCounter stream_deleter_ingest_buf_create{"STREAM_DELETER_INGEST_BUF_CREATE",
                                                "An ingest buffer was created by the deleter."};
  StoreCounter stream_deleter_stable_span_create{"STREAM_DELETER_STABLE_SPAN_CREATE",
                                                 "A stable span was created by the deleter."};
  // This and the counter below are the two cases where a region needs no rewriting: nothing in it
  // was deleted, or everything was. A region that keeps some events and loses others falls under
  // neither.
  StoreCounter stream_deleter_region_all_retained{
      "STREAM_DELETER_REGION_ALL_RETAINED",
      "A region wasn't rewritten because all events were retained."};
  StoreCounter stream_deleter_region_truncate{
      "STREAM_DELETER_REGION_TRUNCATE",
      "A region was truncated without being rewritten because all events were deleted."};

  // The rest of the storage catalogue, in catalogue order.
  StoreCounter doccoll_checkpoint{
      "DOCCOLL_CHECKPOINT", "The number of times a document collection has been checkpointed."};
  StoreCounter doccoll_write_begin{"DOCCOLL_WRITE_BEGIN",
                                   "A document collection writer was created."};
  // Aborted writers count too, so this cannot serve as a number of stored documents. A writer that
  // sets 3 documents, deletes 1 and then aborts adds 3 here, 1 to DOCCOLL_WRITE_RECORD_DELETE and
  // 1 to DOCCOLL_WRITE_ABORT, and the collection is unchanged.
  StoreCounter doccoll_write_record_set{
      "DOCCOLL_WRITE_RECORD_SET",
      "The number of document collection set operations performed (committed and aborted)."};
  StoreCounter doccoll_write_record_delete{
      "DOCCOLL_WRITE_RECORD_DELETE",
      "The number of document collection delete operations performed (committed and aborted)."};
  StoreCounter doccoll_write_commit{"DOCCOLL_WRITE_COMMIT",
                                    "A document collection writer committed its changes."};
  StoreCounter doccoll_write_abort{"DOCCOLL_WRITE_ABORT",
                                   "A document collection writer was aborted."};
  StoreCounter doccoll_read_begin{"DOCCOLL_READ_BEGIN",
                                  "A document collection reader was created."};
  StoreCounter doccoll_read_complete{"DOCCOLL_READ_COMPLETE",
                                     "A document collection reader was completed."};
  StoreCounter store_close{"STORE_CLOSE", "A store was closed."};
  StoreCounter series_reader_begin{"SERIES_READER_BEGIN",
                                   "A series reader was created from a read plan."};
  StoreCounter series_reader_complete{"SERIES_READER_COMPLETE", "A series reader was closed."};
  // Bytes, not reads, so the increment is a size and the default of 1 would be wrong here. The
  // same goes for READ_BYTES_UNCOMPRESSED below.
  StoreCounter read_bytes_compressed{"READ_BYTES_COMPRESSED",
                                     "The number of compressed bytes read."};
  StoreCounter read_bytes_uncompressed{"READ_BYTES_UNCOMPRESSED",
                                       "The number of uncompressed bytes read."};
  StoreCounter read_record_uncompressed{"READ_RECORD_UNCOMPRESSED",
                                        "The number of uncompressed records read."};
  StoreCounter read_record_snappy{"READ_RECORD_SNAPPY",
                                  "The number of snappy compressed records read."};
  StoreCounter read_record_jz{"READ_RECORD_JZ",
                              "The number of JSON-aware compressed records read."};
  StoreCounter stream_writer_begin{"STREAM_WRITER_BEGIN", "A stream writer was created."};
  StoreCounter stream_writer_add{"STREAM_WRITER_ADD", "A record was added to a stream writer."};
  StoreCounter stream_writer_commit{"STREAM_WRITER_COMMIT",
                                    "A stream writer committed its records."};
  StoreCounter stream_writer_abort{"STREAM_WRITER_ABORT", "A stream writer was aborted."};
  StoreCounter series_writer_begin{"SERIES_WRITER_BEGIN", "A series writer was created."};
  StoreCounter series_writer_add{"SERIES_WRITER_ADD", "A record was added to a series writer."};
  StoreCounter series_writer_commit{"SERIES_WRITER_COMMIT",
                                    "A series writer committed its records."};
  StoreCounter series_writer_abort{"SERIES_WRITER_ABORT", "A series writer was aborted."};
  // Carries no STREAM_ or SERIES_ prefix, unlike the writer counters above it, so a rise does not
  // tell which kind of writer was refused.
  StoreCounter write_failed_outside_range{
      "WRITE_FAILED_OUTSIDE_RANGE",
      "A writer failed attempting to ingest a record outside its writable range."};
  // Splits commits by how many ingest buffers they produced. One commit of 3 buffers counts once
  // here and not three times; the buffers themselves are counted elsewhere.
  StoreCounter write_commit_multiple_bufs{"WRITE_COMMIT_MULTIPLE_BUFS",
                                          "A writer committed multiple ingest buffers."};
  StoreCounter write_commit_single_buf{"WRITE_COMMIT_SINGLE_BUF",
                                       "A writer committed a single ingest buffers."};
  StoreCounter series_coalesced_gen0{"SERIES_COALESCED_GEN0",
                                     "Coalesced ingest bufs into a new column span."};
  // An abandoned attempt is not a completed coalescing, so take this together with
  // SERIES_COALESCED_GEN0 to see how much of the attempted work was useful.
  StoreCounter series_coalesced_gen0_abandon{
      "SERIES_COALESCED_GEN0_ABANDON",
      "Abandoned an attempt to coalesce ingest bufs into a new column span."};
  StoreCounter series_coalesced_gen0_ingest_buf{
      "SERIES_COALESCED_GEN0_INGEST_BUF", "An ingest buffer was coalesced into a new column span."};
  StoreCounter series_coalesced_gen1{"SERIES_COALESCED_GEN1", "Coalesced column spans together."};
  StoreCounter series_coalesced_gen1_column_span{"SERIES_COALESCED_GEN1_COLUMN_SPAN",
                                                 "A column span was coalesced into a larger one."};
  StoreCounter series_coalesced_gen1_abandon{
      "SERIES_COALESCED_GEN1_ABANDON", "Abandoned an attempt to coalesce a larger column span."};
  StoreCounter stream_indexer_begin_new{
      "STREAM_INDEXER_BEGIN_NEW", "An indexer began indexing a stable span that had no index set."};
  StoreCounter stream_indexer_begin_outdated{
      "STREAM_INDEXER_BEGIN_OUTDATED",
      "An indexer began reindexing a stable span whose index set was outdated."};
  StoreCounter stream_indexer_abort{"STREAM_INDEXER_ABORT", "An indexer was aborted."};
  // Raised before the truncation's commit. A run that drops 3 buffers and then fails to commit
  // leaves 3 counted here although the buffers are still in the store. Rely on
  // SERIES_TRUNCATE_COMPLETE, raised after the commit, to know that a truncation took effect.
  StoreCounter series_truncate_ingest_buf_remove{
      "SERIES_TRUNCATE_INGEST_BUF_REMOVE", "An ingest buffer was removed by a series truncation."};
  StoreCounter series_truncate_column_span_remove{
      "SERIES_TRUNCATE_COLUMN_SPAN_REMOVE", "A column span was removed by a series truncation."};
  // Resizing applies when the range cuts a span at one end. With a tick interval of 10 and a span
  // covering [0, 100), truncating [50, 120) keeps [0, 50) and is one resize; truncating [0, 100)
  // removes the span and counts as a removal; truncating [20, 80) is refused as InsideColumnSpan,
  // because a span is not split in two.
  StoreCounter series_truncate_column_span_resize{"SERIES_TRUNCATE_COLUMN_SPAN_RESIZE",
                                                  "A truncate operation resized a column span."};
  // Raised once per run and after the commit, in contrast to the three counters above, which are
  // raised per file and before it.
  StoreCounter series_truncate_complete{"SERIES_TRUNCATE_COMPLETE",
                                        "A series truncation completed."};
  StoreCounter lead_transaction_begin{"LEAD_TRANSACTION_BEGIN", "A `LeadTransaction` was created."};
  StoreCounter lead_transaction_complete{"LEAD_TRANSACTION_COMPLETE",
                                         "A `LeadTransaction` was completed."};
  // Store::next_cluster_generation begins a lead transaction, raises the generation and then
  // completes it. If raising fails, the transaction was begun but not completed, which is the case
  // this counter describes.
  StoreCounter lead_transaction_dirty_complete{
      "LEAD_TRANSACTION_DIRTY_COMPLETE",
      "A `LeadTransaction` was dropped without being explicitly completed."};
  StoreCounter follow_transaction_begin{"FOLLOW_TRANSACTION_BEGIN",
                                        "A `FollowTransaction` was created."};
  StoreCounter replication_leader_full_sync{"REPLICATION_LEADER_FULL_SYNC",
                                            "A replication requires a full-sync."};
  StoreCounter replication_leader_commit{"REPLICATION_LEADER_COMMIT",
                                         "A replication exchange was committed."};
  StoreCounter replication_leader_abort{"REPLICATION_LEADER_ABORT",
                                        "A replication exchange was aborted."};
  StoreCounter replication_follower_begin{"REPLICATION_FOLLOWER_BEGIN",
                                          "A replication exchange was started."};
  StoreCounter replication_follower_full_sync{"REPLICATION_FOLLOWER_FULL_SYNC",
                                              "A replication requires a full-sync."};
  StoreCounter replication_follower_abort{"REPLICATION_FOLLOWER_ABORT",
                                          "A replication exchange was aborted."};
  StoreCounter replication_use_checkpointed_ingest_buf{
      "REPLICATION_USE_CHECKPOINTED_INGEST_BUF",
      "A replication used a checkpointed ingest buffer."};
  StoreCounter replication_use_checkpointed_stable_span{
      "REPLICATION_USE_CHECKPOINTED_STABLE_SPAN", "A replication used a checkpointed stable span."};
  StoreCounter replication_use_checkpointed_column_span{
      "REPLICATION_USE_CHECKPOINTED_COLUMN_SPAN", "A replication used a checkpointed column span."};
  StoreCounter replication_use_checkpointed_index_set{
      "REPLICATION_USE_CHECKPOINTED_INDEX_SET", "A replication used a checkpointed index set."};
  StoreCounter replication_apply_ingest_buf_write_bytes{"REPLICATION_APPLY_INGEST_BUF_WRITE_BYTES",
                                                        "A replication wrote to an ingest buffer."};
  StoreCounter replication_apply_stable_span_write_bytes{
      "REPLICATION_APPLY_STABLE_SPAN_WRITE_BYTES", "A replication wrote to a stable span."};
  StoreCounter replication_apply_index_set_write_bytes{"REPLICATION_APPLY_INDEX_SET_WRITE_BYTES",
                                                       "A replication wrote to an index set."};
  StoreCounter replication_apply_column_span_write_bytes{
      "REPLICATION_APPLY_COLUMN_SPAN_WRITE_BYTES", "A replication wrote to a column span."};
  StoreCounter replication_apply_ingest_buf_delete{"REPLICATION_APPLY_INGEST_BUF_DELETE",
                                                   "A replication deleted an ingest buffer."};
  StoreCounter replication_apply_stable_span_delete{"REPLICATION_APPLY_STABLE_SPAN_DELETE",
                                                    "A replication deleted a stable span."};
  // Lets a change to a span's metadata be told from bytes written to its file. Stable spans are
  // the one kind with such a counter here; column spans, index sets and ingest buffers have a
  // write and a delete counter each.
  StoreCounter replication_apply_stable_span_update_metadata{
      "REPLICATION_APPLY_STABLE_SPAN_UPDATE_METADATA",
      "A replication updated metadata for a stable span."};
  StoreCounter replication_apply_index_set_delete{"REPLICATION_APPLY_INDEX_SET_DELETE",
                                                  "A replication deleted an index set."};
  StoreCounter replication_apply_column_span_delete{"REPLICATION_APPLY_COLUMN_SPAN_DELETE",
                                                    "A replication deleted a column span."};
  StoreCounter params_write_abort{"PARAMS_WRITE_ABORT", "A store parameter writer was aborted."};

  // Returns the one mutable table of the process, so counts from several open stores add up in the
  // same cells. A test should compare the difference before and after an action instead of
  // expecting a fixed value, since earlier work has already counted and the table is not reset.
  static StoreMetrics& get();

  // The catalogue: its size, the cell at a position, and every cell's descriptor with its current
  // value, in catalogue order. Listing takes no lock; each value is one atomic load, so a listing
  // is not a consistent cut across cells.
  static constexpr std::size_t kCatalogueSize = 178;
  // Reads positions of the process-wide table, from 0 to kCatalogueSize - 1, that is 0 to 177. The
  // position is the catalogue row and not the place of the field in this struct, so do not derive
  // it by counting declarations.
  static StoreCounter& cell(std::size_t position);
  // Returns the array by value: a snapshot that later adds do not change. Call it again for fresh
  // numbers. Because the length is part of the type, changing kCatalogueSize changes the
  // signature, and callers that spell out the array size must follow.
  static std::array<runtime::MetricDescriptor, kCatalogueSize> descriptors();
  // The same listing of this table (descriptors() lists the process-wide one).
  std::array<runtime::MetricDescriptor, kCatalogueSize> listing() const;
};

}  // namespace oskel::bytes
