/*
 * Gives the store's counters a fixed numbering and one process-wide home. The catalogue is a
 * compile-time table of pointers to members, so a position selects a field without depending on
 * the order in which the class declares its fields. Code that counts goes through get() and uses a
 * field by name, while cell() and listing() go through the table, and all of them reach the same
 * counters. A new counter needs a field in the class, an entry in the table and a matching
 * kCatalogueSize.
 */
#include "oskel/bytes/store/store_metrics.h"

#include <string>

#include "oskel/std/panic.h"

namespace oskel::bytes {
namespace {

// The catalogue order: a metric's position in this list is its row in the metric listing, and it
// never changes.
constexpr auto kCatalogue = std::to_array<StoreCounter StoreMetrics::*>({
    // 0-7, stable spans
    &StoreMetrics::stable_span_create,
    &StoreMetrics::stable_span_open,
    &StoreMetrics::stable_span_remove,
    &StoreMetrics::stable_span_read,
    &StoreMetrics::stable_span_read_corrupted_index_set,
    &StoreMetrics::stable_span_read_skip,
    &StoreMetrics::stable_span_read_sparse,
    &StoreMetrics::stable_span_quarantine,
    // 8-20, ingest buffers
    &StoreMetrics::ingest_buf_create,
    &StoreMetrics::ingest_buf_open,
    &StoreMetrics::ingest_buf_remove,
    &StoreMetrics::ingest_buf_quarantine,
    &StoreMetrics::ingest_buf_read,
    &StoreMetrics::ingest_buf_read_failed_invalid_frame,
    &StoreMetrics::ingest_buf_read_failed_truncated,
    &StoreMetrics::ingest_buf_write_begin,
    &StoreMetrics::ingest_buf_write_add,
    &StoreMetrics::ingest_buf_write_commit,
    &StoreMetrics::ingest_buf_write_abort,
    &StoreMetrics::ingest_buf_write_direct_begin,
    &StoreMetrics::ingest_buf_write_direct_complete,
    // 21-27, index sets
    &StoreMetrics::index_set_create,
    &StoreMetrics::index_set_remove,
    &StoreMetrics::index_set_open,
    &StoreMetrics::index_set_open_unknown_kind,
    &StoreMetrics::index_set_open_unsupported_kind,
    &StoreMetrics::index_set_lookup_missing,
    &StoreMetrics::index_set_lookup_failed,
    // 28-32, column spans
    &StoreMetrics::column_span_create,
    &StoreMetrics::column_span_open,
    &StoreMetrics::column_span_remove,
    &StoreMetrics::column_span_read,
    &StoreMetrics::column_span_quarantine,
    // 33-38, key-value store
    &StoreMetrics::keyvalues_open,
    &StoreMetrics::keyvalues_transaction_begin,
    &StoreMetrics::keyvalues_transaction_commit,
    &StoreMetrics::keyvalues_transaction_abort,
    &StoreMetrics::keyvalues_read,
    &StoreMetrics::keyvalues_read_failed_truncated,
    // 39-48, document collections
    &StoreMetrics::doccoll_create,
    &StoreMetrics::doccoll_remove,
    &StoreMetrics::doccoll_checkpoint,
    &StoreMetrics::doccoll_write_begin,
    &StoreMetrics::doccoll_write_record_set,
    &StoreMetrics::doccoll_write_record_delete,
    &StoreMetrics::doccoll_write_commit,
    &StoreMetrics::doccoll_write_abort,
    &StoreMetrics::doccoll_read_begin,
    &StoreMetrics::doccoll_read_complete,
    // 49-53, store
    &StoreMetrics::store_open,
    &StoreMetrics::store_close,
    &StoreMetrics::store_become_leader,
    &StoreMetrics::store_become_leader_callback_failed,
    &StoreMetrics::store_become_follower,
    // 54-65, transactions
    &StoreMetrics::read_transaction_begin,
    &StoreMetrics::read_transaction_fork,
    &StoreMetrics::read_transaction_complete,
    &StoreMetrics::read_transaction_dirty_complete,
    &StoreMetrics::write_transaction_begin,
    &StoreMetrics::write_transaction_complete,
    &StoreMetrics::write_transaction_dirty_complete,
    &StoreMetrics::maintenance_transaction_begin,
    &StoreMetrics::maintenance_transaction_begin_failed_in_progress,
    &StoreMetrics::maintenance_transaction_complete,
    &StoreMetrics::maintenance_transaction_dirty_complete,
    &StoreMetrics::maintenance_transaction_advance_generation,
    // 66-69, readers
    &StoreMetrics::stream_reader_begin,
    &StoreMetrics::stream_reader_complete,
    &StoreMetrics::series_reader_begin,
    &StoreMetrics::series_reader_complete,
    // 70-74, read volume and record codecs
    &StoreMetrics::read_bytes_compressed,
    &StoreMetrics::read_bytes_uncompressed,
    &StoreMetrics::read_record_uncompressed,
    &StoreMetrics::read_record_snappy,
    &StoreMetrics::read_record_jz,
    // 75-85, writers
    &StoreMetrics::stream_writer_begin,
    &StoreMetrics::stream_writer_add,
    &StoreMetrics::stream_writer_commit,
    &StoreMetrics::stream_writer_abort,
    &StoreMetrics::series_writer_begin,
    &StoreMetrics::series_writer_add,
    &StoreMetrics::series_writer_commit,
    &StoreMetrics::series_writer_abort,
    &StoreMetrics::write_failed_outside_range,
    &StoreMetrics::write_commit_multiple_bufs,
    &StoreMetrics::write_commit_single_buf,
    // 86-95, coalescing
    &StoreMetrics::stream_coalesced_gen0,
    &StoreMetrics::stream_coalesced_gen0_ingest_buf,
    &StoreMetrics::stream_coalesced_gen1,
    &StoreMetrics::stream_coalesced_gen1_ingest_buf,
    &StoreMetrics::series_coalesced_gen0,
    &StoreMetrics::series_coalesced_gen0_abandon,
    &StoreMetrics::series_coalesced_gen0_ingest_buf,
    &StoreMetrics::series_coalesced_gen1,
    &StoreMetrics::series_coalesced_gen1_column_span,
    &StoreMetrics::series_coalesced_gen1_abandon,
    // 96-102, stream indexer
    &StoreMetrics::stream_indexer_begin_new,
    &StoreMetrics::stream_indexer_begin_outdated,
    &StoreMetrics::stream_indexer_commit,
    &StoreMetrics::stream_indexer_abort,
    &StoreMetrics::stream_indexer_partition_begin,
    &StoreMetrics::stream_indexer_partition_complete,
    &StoreMetrics::stream_indexer_partition_merge,
    // 103-110, truncation
    &StoreMetrics::stream_truncate_ingest_buf_remove,
    &StoreMetrics::stream_truncate_stable_span_remove,
    &StoreMetrics::stream_truncate_stable_span_resize,
    &StoreMetrics::stream_truncate_complete,
    &StoreMetrics::series_truncate_ingest_buf_remove,
    &StoreMetrics::series_truncate_column_span_remove,
    &StoreMetrics::series_truncate_column_span_resize,
    &StoreMetrics::series_truncate_complete,
    // 111-123, stream deleter
    &StoreMetrics::stream_deleter_begin,
    &StoreMetrics::stream_deleter_exclude_record,
    &StoreMetrics::stream_deleter_complete,
    &StoreMetrics::stream_deleter_abandon,
    &StoreMetrics::stream_deleter_stable_span_no_index_set,
    &StoreMetrics::stream_deleter_stable_span_corrupted_index_set,
    &StoreMetrics::stream_deleter_stable_span_skip,
    &StoreMetrics::stream_deleter_stable_span_remove,
    &StoreMetrics::stream_deleter_ingest_buf_remove,
    &StoreMetrics::stream_deleter_ingest_buf_create,
    &StoreMetrics::stream_deleter_stable_span_create,
    &StoreMetrics::stream_deleter_region_all_retained,
    &StoreMetrics::stream_deleter_region_truncate,
    // 124-135, compression chosen for new files
    &StoreMetrics::stream_compress_builder_fallback_no_trainer,
    &StoreMetrics::stream_compress_builder_fallback_too_small,
    &StoreMetrics::stream_compress_builder_fallback_poor_coverage,
    &StoreMetrics::stream_compress_builder_jz,
    &StoreMetrics::series_compress_builder_fallback_no_trainer,
    &StoreMetrics::series_compress_builder_fallback_too_small,
    &StoreMetrics::series_compress_builder_fallback_poor_coverage,
    &StoreMetrics::series_compress_builder_jz,
    &StoreMetrics::docs_compress_builder_fallback_no_trainer,
    &StoreMetrics::docs_compress_builder_fallback_too_small,
    &StoreMetrics::docs_compress_builder_fallback_poor_coverage,
    &StoreMetrics::docs_compress_builder_jz,
    // 136-146, kernel
    &StoreMetrics::kernel_sync_lock_acquired,
    &StoreMetrics::kernel_sync_lock_released,
    &StoreMetrics::kernel_write_lock_acquired,
    &StoreMetrics::kernel_write_lock_released,
    &StoreMetrics::kernel_maintenance_lock_acquired,
    &StoreMetrics::kernel_maintenance_lock_released,
    &StoreMetrics::kernel_metadata_store_create,
    &StoreMetrics::kernel_metadata_store_open,
    &StoreMetrics::kernel_metadata_store_checkpoint,
    &StoreMetrics::kernel_operations_exec,
    &StoreMetrics::kernel_operations_write_metadata,
    // 147-152, replication transactions
    &StoreMetrics::lead_transaction_begin,
    &StoreMetrics::lead_transaction_complete,
    &StoreMetrics::lead_transaction_dirty_complete,
    &StoreMetrics::follow_transaction_begin,
    &StoreMetrics::follow_transaction_complete,
    &StoreMetrics::follow_transaction_dirty_complete,
    // 153-173, replication exchange
    &StoreMetrics::replication_leader_begin,
    &StoreMetrics::replication_leader_full_sync,
    &StoreMetrics::replication_leader_commit,
    &StoreMetrics::replication_leader_abort,
    &StoreMetrics::replication_follower_begin,
    &StoreMetrics::replication_follower_full_sync,
    &StoreMetrics::replication_follower_commit,
    &StoreMetrics::replication_follower_abort,
    &StoreMetrics::replication_use_checkpointed_ingest_buf,
    &StoreMetrics::replication_use_checkpointed_stable_span,
    &StoreMetrics::replication_use_checkpointed_column_span,
    &StoreMetrics::replication_use_checkpointed_index_set,
    &StoreMetrics::replication_apply_ingest_buf_write_bytes,
    &StoreMetrics::replication_apply_stable_span_write_bytes,
    &StoreMetrics::replication_apply_index_set_write_bytes,
    &StoreMetrics::replication_apply_column_span_write_bytes,
    &StoreMetrics::replication_apply_ingest_buf_delete,
    &StoreMetrics::replication_apply_stable_span_delete,
    &StoreMetrics::replication_apply_stable_span_update_metadata,
    &StoreMetrics::replication_apply_index_set_delete,
    &StoreMetrics::replication_apply_column_span_delete,
    // 174-177, parameters
    &StoreMetrics::params_write_begin,
    &StoreMetrics::params_write_set_value,
    &StoreMetrics::params_write_commit,
    &StoreMetrics::params_write_abort,
});
// Ties the table to the size that the header promises, so adding or dropping an entry without
// changing kCatalogueSize stops the build. listing() relies on this equality to fill its array
// exactly. Only the count is checked: two swapped entries, or one counter listed twice in place of
// another, still compile and would silently relabel rows. New entries therefore belong at the end,
// after position 177, since an insertion in the middle shifts each later position and makes the
// range comments above wrong.
static_assert(kCatalogue.size() == StoreMetrics::kCatalogueSize);

}  // namespace

// The instance is built on the first call, and the language guarantees that concurrent first calls
// build it once. Being a function-local static, it can also be used from the initialisers of other
// static objects, whatever order they run in. Callers get a reference to the shared object, so an
// add through it shows up for every other user of get().
StoreMetrics& StoreMetrics::get() {
  static StoreMetrics metrics;
  return metrics;
}

// Finds a counter by its catalogue row instead of its name. Position 0 gives stable_span_create,
// 86 gives stream_coalesced_gen0 and 177, the last, gives params_write_abort. The result refers to
// the live counter in the shared instance, not to a copy, so adding to it has the same effect as
// adding to the named field.
StoreCounter& StoreMetrics::cell(std::size_t position) {
  // The subscript below does no bounds check of its own, so a bad position has to be stopped here.
  // Position 178 is the first one refused. It is treated as a programming error and panics, which
  // leaves callers with no error value to handle.
  if (position >= kCatalogue.size()) {
    panic("no storage metric at position " + std::to_string(position));
  }
  // The subscript binds tighter than the member-pointer operator, so this picks the table entry
  // first and then applies it to the shared instance.
  return get().*kCatalogue[position];
}

// Static entry point for code that has no StoreMetrics at hand. It describes the shared instance,
// the same one that cell() and get() reach, and creates it if nothing has used it yet.
std::array<runtime::MetricDescriptor, StoreMetrics::kCatalogueSize> StoreMetrics::descriptors() {
  return get().listing();
}

// Works on the object it is called on, which is the shared one when reached through descriptors().
// Row i of the result describes the counter that cell(i) returns, because both read the same
// table.
std::array<runtime::MetricDescriptor, StoreMetrics::kCatalogueSize> StoreMetrics::listing() const {
  // The slots hold nothing useful until the loop assigns them. It covers the whole array, as the
  // table and the array have equal length.
  std::array<runtime::MetricDescriptor, kCatalogueSize> out;
  // The parentheses are required: a call binds tighter than the member-pointer operator, so
  // without them the expression would not compile. Counters are described one after another and
  // the loop takes no lock, so counters being changed by other threads meanwhile are not captured
  // at a single instant.
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) out[i] = (this->*kCatalogue[i]).describe();
  return out;
}

}  // namespace oskel::bytes
