#pragma once

// Process-wide counters of the store library, one block per part of the store. Each is an atomic
// 64-bit count with its published name and description.

#include <cstdint>
#include <string_view>

#include "oskel/runtime/metrics.h"

namespace oskel::bytes {

// A store counter is a runtime metric cell of the counter kind, raised by one (or by n) with an
// atomic add.
struct StoreCounter : runtime::MetricCell {
  constexpr StoreCounter(std::string_view name, std::string_view description)
      : MetricCell(name, runtime::MetricKind::kCounter, description) {}

  void add(std::uint64_t n = 1) noexcept { MetricCell::add(n); }
  std::uint64_t get() const noexcept { return load(); }
};

struct StoreMetrics {
  StoreCounter keyvalues_open{"KEYVALUES_OPEN", "A key value store was opened."};
  StoreCounter keyvalues_transaction_begin{"KEYVALUES_TRANSACTION_BEGIN",
                                           "A key value store transaction was started."};
  StoreCounter keyvalues_transaction_commit{"KEYVALUES_TRANSACTION_COMMIT",
                                            "A key value store transaction was committed."};
  StoreCounter keyvalues_transaction_abort{"KEYVALUES_TRANSACTION_ABORT",
                                           "A key value store transaction was aborted."};
  StoreCounter keyvalues_read{"KEYVALUES_READ", "A key value store was read."};
  StoreCounter keyvalues_read_failed_truncated{
      "KEYVALUES_READ_FAILED_TRUNCATED",
      "A key values read operation encountered corrupt data and returned early."};
  StoreCounter kernel_metadata_store_open{"KERNEL_METADATA_STORE_OPEN",
                                          "A metadata store was opened."};
  StoreCounter kernel_metadata_store_checkpoint{"KERNEL_METADATA_STORE_CHECKPOINT",
                                                "A metadata store was checkpointed."};
  StoreCounter ingest_buf_write_abort{"INGEST_BUF_WRITE_ABORT",
                                      "An ingest buffer write was aborted."};

  // Ingest buffers.
  StoreCounter ingest_buf_write_begin{"INGEST_BUF_WRITE_BEGIN",
                                      "An ingest buffer write block was begun."};
  StoreCounter ingest_buf_write_add{"INGEST_BUF_WRITE_ADD",
                                    "A record was added to an ingest buffer write block."};
  StoreCounter ingest_buf_write_commit{"INGEST_BUF_WRITE_COMMIT",
                                       "An ingest buffer write block was committed."};
  StoreCounter ingest_buf_write_direct_begin{"INGEST_BUF_WRITE_DIRECT_BEGIN",
                                             "A direct ingest buffer write block was begun."};
  StoreCounter ingest_buf_write_direct_complete{
      "INGEST_BUF_WRITE_DIRECT_COMPLETE", "A direct ingest buffer write block was completed."};
  StoreCounter ingest_buf_read{"INGEST_BUF_READ", "An ingest buffer reader was opened."};
  StoreCounter ingest_buf_read_failed_truncated{
      "INGEST_BUF_READ_FAILED_TRUNCATED",
      "An ingest buffer read met a record or meta section running past its limit."};
  StoreCounter ingest_buf_read_failed_invalid_frame{
      "INGEST_BUF_READ_FAILED_INVALID_FRAME",
      "An ingest buffer read met an invalid or truncated item."};
  StoreCounter ingest_buf_open{"INGEST_BUF_OPEN",
                               "An existing ingest buffer file was opened for writing."};

  // Stable spans.
  StoreCounter stable_span_read{"STABLE_SPAN_READ", "A stable span read operation began."};
  StoreCounter stable_span_read_sparse{"STABLE_SPAN_READ_SPARSE",
                                       "A stable span read operation began with a sparse index."};

  // Index sets.
  StoreCounter index_set_open{"INDEX_SET_OPEN", "An index set was opened."};
  StoreCounter index_set_open_unknown_kind{"INDEX_SET_OPEN_UNKNOWN_KIND",
                                           "An index set frame of an unknown kind was skipped."};
  StoreCounter index_set_open_unsupported_kind{
      "INDEX_SET_OPEN_UNSUPPORTED_KIND", "An index set frame of a kind that cannot be read was skipped."};
  StoreCounter index_set_lookup_missing{"INDEX_SET_LOOKUP_MISSING",
                                        "An index set lookup found no index with the id."};
  StoreCounter index_set_lookup_failed{"INDEX_SET_LOOKUP_FAILED",
                                       "An index set lookup failed and answered every page."};
  StoreCounter index_set_create{"INDEX_SET_CREATE", "An index set was added to the store."};
  StoreCounter index_set_remove{"INDEX_SET_REMOVE", "An index set was removed from the store."};

  // Column spans.
  StoreCounter column_span_create{"COLUMN_SPAN_CREATE", "A column span was added to the store."};
  StoreCounter column_span_read{"COLUMN_SPAN_READ", "A column span file was opened for reading."};
  StoreCounter column_span_open{"COLUMN_SPAN_OPEN", "A column span was opened in the live set."};
  StoreCounter column_span_remove{"COLUMN_SPAN_REMOVE",
                                  "A column span was removed from the live set."};
  StoreCounter column_span_quarantine{"COLUMN_SPAN_QUARANTINE",
                                      "A read failure of a column span was recorded."};

  // Compression choice and index partitions.
  StoreCounter stream_compress_builder_fallback_no_trainer{
      "STREAM_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
      "A new stream file fell back to the default compression: there is no dictionary trainer."};
  StoreCounter stream_compress_builder_fallback_too_small{
      "STREAM_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
      "A new stream file fell back to the default compression: it is too small for a dictionary."};
  StoreCounter stream_compress_builder_fallback_poor_coverage{
      "STREAM_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
      "A new stream file fell back to the default compression: the dictionary covers too little."};
  StoreCounter stream_compress_builder_jz{"STREAM_COMPRESS_BUILDER_JZ",
                                          "A new stream file uses dictionary compression."};
  StoreCounter series_compress_builder_fallback_no_trainer{
      "SERIES_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
      "A new series file fell back to the default compression: there is no dictionary trainer."};
  StoreCounter series_compress_builder_fallback_too_small{
      "SERIES_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
      "A new series file fell back to the default compression: it is too small for a dictionary."};
  StoreCounter series_compress_builder_fallback_poor_coverage{
      "SERIES_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
      "A new series file fell back to the default compression: the dictionary covers too little."};
  StoreCounter series_compress_builder_jz{"SERIES_COMPRESS_BUILDER_JZ",
                                          "A new series file uses dictionary compression."};
  StoreCounter docs_compress_builder_fallback_no_trainer{
      "DOCS_COMPRESS_BUILDER_FALLBACK_NO_TRAINER",
      "A new documents file fell back to the default compression: there is no dictionary trainer."};
  StoreCounter docs_compress_builder_fallback_too_small{
      "DOCS_COMPRESS_BUILDER_FALLBACK_TOO_SMALL",
      "A new documents file fell back to the default compression: it is too small for a dictionary."};
  StoreCounter docs_compress_builder_fallback_poor_coverage{
      "DOCS_COMPRESS_BUILDER_FALLBACK_POOR_COVERAGE",
      "A new documents file fell back to the default compression: the dictionary covers too little."};
  StoreCounter docs_compress_builder_jz{"DOCS_COMPRESS_BUILDER_JZ",
                                        "A new documents file uses dictionary compression."};
  StoreCounter stream_indexer_partition_begin{"STREAM_INDEXER_PARTITION_BEGIN",
                                              "An index partition was opened."};
  StoreCounter stream_indexer_partition_complete{"STREAM_INDEXER_PARTITION_COMPLETE",
                                                 "An index partition was completed."};
  StoreCounter stream_indexer_partition_merge{
      "STREAM_INDEXER_PARTITION_MERGE", "An index partition was merged into the parallel indexer."};
  // Listed with the engine's own metrics; counted here, where partitions run.
  StoreCounter indexer_execute_parallel_partition{"INDEXER_EXECUTE_PARALLEL_PARTITION",
                                                  "An index partition was executed."};

  // Metadata.
  StoreCounter kernel_metadata_store_create{"KERNEL_METADATA_STORE_CREATE",
                                            "A metadata store was created."};
  StoreCounter store_open{"STORE_OPEN", "A store's metadata was recovered at open."};

  // Store kernel.
  StoreCounter kernel_sync_lock_acquired{"KERNEL_SYNC_LOCK_ACQUIRED",
      "The kernel's sync lock was taken."};
  StoreCounter kernel_sync_lock_released{"KERNEL_SYNC_LOCK_RELEASED",
      "The kernel's sync lock was released."};
  StoreCounter kernel_write_lock_acquired{"KERNEL_WRITE_LOCK_ACQUIRED",
      "The kernel's write lock was taken."};
  StoreCounter kernel_write_lock_released{"KERNEL_WRITE_LOCK_RELEASED",
      "The kernel's write lock was released."};
  StoreCounter kernel_maintenance_lock_acquired{"KERNEL_MAINTENANCE_LOCK_ACQUIRED",
      "The kernel's maintenance lock was taken."};
  StoreCounter kernel_maintenance_lock_released{"KERNEL_MAINTENANCE_LOCK_RELEASED",
      "The kernel's maintenance lock was released."};
  StoreCounter read_transaction_begin{"READ_TRANSACTION_BEGIN",
      "A read transaction began."};
  StoreCounter read_transaction_fork{"READ_TRANSACTION_FORK",
      "A read transaction was forked."};
  StoreCounter read_transaction_complete{"READ_TRANSACTION_COMPLETE",
      "A read transaction was completed."};
  StoreCounter read_transaction_dirty_complete{"READ_TRANSACTION_DIRTY_COMPLETE",
      "A read transaction was dropped without being completed."};
  StoreCounter write_transaction_begin{"WRITE_TRANSACTION_BEGIN",
      "A write transaction began."};
  StoreCounter write_transaction_complete{"WRITE_TRANSACTION_COMPLETE",
      "A write transaction was completed."};
  StoreCounter write_transaction_dirty_complete{"WRITE_TRANSACTION_DIRTY_COMPLETE",
      "A write transaction was dropped without being completed."};
  StoreCounter maintenance_transaction_begin{"MAINTENANCE_TRANSACTION_BEGIN",
      "A maintenance transaction began."};
  StoreCounter maintenance_transaction_begin_failed_in_progress{"MAINTENANCE_TRANSACTION_BEGIN_FAILED_IN_PROGRESS",
      "A maintenance transaction could not begin: another one is running."};
  StoreCounter maintenance_transaction_complete{"MAINTENANCE_TRANSACTION_COMPLETE",
      "A maintenance transaction was completed."};
  StoreCounter maintenance_transaction_dirty_complete{"MAINTENANCE_TRANSACTION_DIRTY_COMPLETE",
      "A maintenance transaction was dropped without being completed."};
  StoreCounter maintenance_transaction_advance_generation{"MAINTENANCE_TRANSACTION_ADVANCE_GENERATION",
      "A maintenance transaction moved its view to the current generation."};
  StoreCounter follow_transaction_complete{"FOLLOW_TRANSACTION_COMPLETE",
      "A follow transaction was completed."};
  StoreCounter follow_transaction_dirty_complete{"FOLLOW_TRANSACTION_DIRTY_COMPLETE",
      "A follow transaction was dropped without being completed."};
  StoreCounter params_write_begin{"PARAMS_WRITE_BEGIN",
      "A store parameter writer was created."};
  StoreCounter params_write_set_value{"PARAMS_WRITE_SET_VALUE",
      "A store parameter writer changed one parameter of its working copy."};

  // Live set.
  StoreCounter stable_span_open{"STABLE_SPAN_OPEN", "A stable span was opened in the live set."};
  StoreCounter stable_span_remove{"STABLE_SPAN_REMOVE",
                                  "A stable span was removed from the store."};
  StoreCounter stable_span_quarantine{"STABLE_SPAN_QUARANTINE",
                                      "A read failure of a stable span was recorded."};
  StoreCounter ingest_buf_remove{"INGEST_BUF_REMOVE",
                                 "An ingest buffer was removed from the store."};
  StoreCounter ingest_buf_quarantine{"INGEST_BUF_QUARANTINE",
                                     "A read failure of an ingest buffer was recorded."};
  StoreCounter doccoll_remove{"DOCCOLL_REMOVE", "A document collection was removed."};

  // Roles and replication.
  StoreCounter store_become_leader{"STORE_BECOME_LEADER", "The store became the leader."};
  StoreCounter store_become_leader_callback_failed{"STORE_BECOME_LEADER_CALLBACK_FAILED",
      "A callback run when the store became the leader failed."};
  StoreCounter store_become_follower{"STORE_BECOME_FOLLOWER", "The store became a follower."};
  StoreCounter replication_leader_begin{"REPLICATION_LEADER_BEGIN",
      "A replication lead transaction began."};
  StoreCounter replication_follower_commit{"REPLICATION_FOLLOWER_COMMIT",
      "A replication follow transaction was committed."};

  // Kernel execution.
  StoreCounter kernel_operations_exec{"KERNEL_OPERATIONS_EXEC",
                                      "An operation set passed validation and was executed."};
  StoreCounter kernel_operations_write_metadata{
      "KERNEL_OPERATIONS_WRITE_METADATA", "An operation set's metadata batch was committed."};
  StoreCounter doccoll_create{"DOCCOLL_CREATE", "A document collection record was written."};
  StoreCounter ingest_buf_create{"INGEST_BUF_CREATE", "An ingest buffer record was written."};
  StoreCounter stable_span_create{"STABLE_SPAN_CREATE", "A stable span record was written."};
  StoreCounter params_write_commit{"PARAMS_WRITE_COMMIT",
                                   "A store parameter writer committed its parameters."};


  // Event stream.
  StoreCounter stream_reader_begin{"STREAM_READER_BEGIN", "A stream reader was created from a read plan."};
  StoreCounter stream_reader_complete{"STREAM_READER_COMPLETE", "A stream reader was closed."};
  StoreCounter stable_span_read_skip{"STABLE_SPAN_READ_SKIP",
      "A stable span was skipped because its index set rules out every event."};
  StoreCounter stable_span_read_corrupted_index_set{"STABLE_SPAN_READ_CORRUPTED_INDEX_SET",
      "A stable span was read in full because its index set could not be used."};
  StoreCounter stream_deleter_begin{"STREAM_DELETER_BEGIN", "A delete operation began."};
  StoreCounter stream_deleter_stable_span_no_index_set{"STREAM_DELETER_STABLE_SPAN_NO_INDEX_SET",
      "A stable span being deleted from had no associated index set."};
  StoreCounter stream_deleter_stable_span_corrupted_index_set{
      "STREAM_DELETER_STABLE_SPAN_CORRUPTED_INDEX_SET",
      "A stable span being deleted from had a corrupted index set."};
  StoreCounter stream_deleter_stable_span_skip{"STREAM_DELETER_STABLE_SPAN_SKIP",
      "A stable span was skipped, its data being fully retained because it contained no index hits."};
  StoreCounter stream_truncate_ingest_buf_remove{"STREAM_TRUNCATE_INGEST_BUF_REMOVE",
      "An ingest buffer was removed by a stream truncation."};
  StoreCounter stream_truncate_stable_span_remove{"STREAM_TRUNCATE_STABLE_SPAN_REMOVE",
      "A stable span was removed by a stream truncation."};
  StoreCounter stream_truncate_stable_span_resize{"STREAM_TRUNCATE_STABLE_SPAN_RESIZE",
      "A stable span's logical range was shrunk by a stream truncation."};
  StoreCounter stream_truncate_complete{"STREAM_TRUNCATE_COMPLETE",
      "A stream truncation completed."};
  StoreCounter stream_indexer_commit{"STREAM_INDEXER_COMMIT",
      "A stable span's index set was committed."};
  StoreCounter stream_coalesced_gen0{"STREAM_COALESCED_GEN0",
      "A gen0 run of ingest buffers was coalesced into a new stable span."};
  StoreCounter stream_coalesced_gen0_ingest_buf{"STREAM_COALESCED_GEN0_INGEST_BUF",
      "Ingest buffers handed to gen0 coalescing runs."};
  StoreCounter stream_coalesced_gen1{"STREAM_COALESCED_GEN1",
      "A stable span and the ingest buffers overlapping it were coalesced into a new stable span."};
  StoreCounter stream_coalesced_gen1_ingest_buf{"STREAM_COALESCED_GEN1_INGEST_BUF",
      "Ingest buffers handed to gen1 coalescing runs."};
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
  StoreCounter stream_deleter_region_all_retained{"STREAM_DELETER_REGION_ALL_RETAINED",
      "A region wasn't rewritten because all events were retained."};
  StoreCounter stream_deleter_region_truncate{"STREAM_DELETER_REGION_TRUNCATE",
      "A region was truncated without being rewritten because all events were deleted."};

  static StoreMetrics& get();
};

}  // namespace oskel::bytes
