/*
 * Gathers the changes meant for one atomic step on a store, without carrying any of them out. An
 * add method raises the flags that describe its change and queues the model, with whatever
 * metadata it needs, in the list for that kind of change. Creates, updates, appends and shrinks go
 * through add_unique, where a second entry for an id panics, while deletes go through add_first,
 * where the first entry wins. Span methods also queue the create or delete of the index set
 * involved, and the set methods overwrite a single value. Kernel::execute reads has_operations to
 * decide whether there is work at all.
 */
#include "oskel/bytes/store/kernel/operations/operations.h"

#include "oskel/bytes/store/kernel/model/metadata_conversions.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

namespace {

// Each step can be undone (a xor with a shifted copy, or a multiplication by an odd number modulo
// 2^64), so two different inputs never give the same output. Zero maps to zero.
std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Drawn once, on the first call, and then fixed for the life of the process, as a hash table
// needs. Hashes therefore differ between runs and must not be stored or compared across processes.
std::uint64_t process_seed() {
  static const std::uint64_t seed = platform::random_u64();
  return seed;
}

[[noreturn]] void duplicate_stop(const FileId& id) {
  panic("attempt to add duplicate operation for " + format_u128(id.to_u128()));
}

// Appends unless the id is already in the list; a repeat stops the program.
template <class Op>
void add_unique(OperationList<Op>& list, const FileId& id, Op op) {
  // Checked within this one list only. The same id may stand in lists of other kinds, such as a
  // delete and a create.
  if (list.contains(id)) duplicate_stop(id);
  list.push(id, std::move(op));
}

// Appends unless the id is already in the list; a repeat is dropped.
template <class Op>
void add_first(OperationList<Op>& list, const FileId& id, Op op) {
  // An index set can arrive twice, once through its span's delete and once by itself; the first
  // entry keeps its place and its model.
  if (list.contains(id)) return;
  list.push(id, std::move(op));
}

FileId index_set_id(const IndexSetModel& m) { return m.file_id; }

}  // namespace

// Seed and offset keep the two halves from being mixed alike: without them, an id whose halves are
// equal would xor to zero, and so would every other such id.
std::size_t SeededFileIdHash::operator()(const FileId& id) const noexcept {
  // The id's sixteen bytes always hold both halves.
  ByteReader halves(id.bytes);
  const std::uint64_t high = *halves.le64();
  const std::uint64_t low = *halves.le64();
  return static_cast<std::size_t>(mix64(high ^ process_seed()) ^
                                  mix64(low + 0x9e3779b97f4a7c15ULL));
}

// Flags are only ever set here, so they end up as the union over all calls. Creating an index set
// and then appending to a buffer leaves has_operations, writes_metadata, changes_write_state and
// requires_write_lock raised.
void Operations::raise(unsigned flags) {
  if (flags & kHas) flags_.has_operations = true;
  if (flags & kReleases) flags_.releases_files = true;
  if (flags & kWritesMetadata) flags_.writes_metadata = true;
  if (flags & kWriteState) flags_.changes_write_state = true;
  if (flags & kWriteLock) flags_.requires_write_lock = true;
  if (flags & kMaintenanceLock) flags_.requires_maintenance_lock = true;
  if (flags & kReplicated) flags_.replicated = true;
}

void Operations::add_create_document_collection(DocumentCollectionModel coll) {
  raise(kHas | kWritesMetadata | kWriteLock);
  DocumentCollectionMetadata metadata = document_collection_metadata(coll);
  // Copied out first because the call below moves the model, and the order in which arguments are
  // evaluated is unspecified. The metadata above is derived before the move for the same reason.
  const FileId id = coll.file_id;
  add_unique(create_document_collection_, id, {std::move(coll), std::move(metadata)});
}

void Operations::add_create_stream_buf(IngestBufModel buf) {
  raise(kHas | kWritesMetadata);
  StreamBufMetadata metadata = ingest_buf_metadata(buf);
  const FileId id = buf.file_id;
  add_unique(create_stream_buf_, id, {std::move(buf), std::move(metadata)});
}

void Operations::add_create_stable_span(StableSpanModel span) {
  raise(kHas | kWritesMetadata | kMaintenanceLock);
  // The set is queued as a create of its own, from a copy, while the span keeps its own. Adding
  // that index set separately as well would therefore panic.
  if (span.index_set) add_create_index_set(*span.index_set);
  StreamSpanMetadata metadata = stable_span_metadata(span);
  const FileId id = span.file_id;
  add_unique(create_stable_span_, id, {std::move(span), std::move(metadata)});
}

void Operations::add_create_index_set(IndexSetModel index_set) {
  raise(kHas | kWritesMetadata);
  std::string file_name = index_set_file_name(index_set);
  const FileId id = index_set_id(index_set);
  add_unique(create_index_set_, id, {std::move(index_set), std::move(file_name)});
}

void Operations::add_delete_document_collection(DocumentCollectionModel coll) {
  // As the other collection kinds, under the write lock; as the buffer deletes, the collection's
  // write state goes with it.
  raise(kHas | kReleases | kWritesMetadata | kWriteState | kWriteLock);
  const FileId id = coll.file_id;
  add_first(delete_document_collection_, id, std::move(coll));
}

void Operations::add_delete_stream_buf(IngestBufModel buf) {
  raise(kHas | kReleases | kWritesMetadata | kWriteState | kMaintenanceLock);
  const FileId id = buf.file_id;
  add_first(delete_stream_buf_, id, std::move(buf));
}

void Operations::add_delete_stable_span(StableSpanModel span) {
  raise(kHas | kReleases | kWritesMetadata | kMaintenanceLock);
  // This goes through add_first, so an index set already queued for deletion does no harm here.
  if (span.index_set) add_delete_index_set(*span.index_set);
  const FileId id = span.file_id;
  add_first(delete_stable_span_, id, std::move(span));
}

void Operations::add_delete_index_set(IndexSetModel index_set) {
  raise(kHas | kReleases | kWritesMetadata);
  const FileId id = index_set_id(index_set);
  add_first(delete_index_set_, id, std::move(index_set));
}

// Changes write state but no metadata. A buffer may appear once in this list, so several appends
// to it have to arrive as one resulting state.
void Operations::add_append_ingest_buf(IngestBufModel buf, IngestBufWriteState state) {
  raise(kHas | kWriteState | kWriteLock);
  const FileId id = buf.file_id;
  add_unique(append_ingest_buf_, id, {std::move(buf), std::move(state)});
}

// Refs have a list of their own, so uniqueness is checked among refs and not against
// add_append_ingest_buf.
void Operations::add_append_ingest_buf_ref(IngestBufRef ref, IngestBufWriteState state) {
  raise(kHas | kWriteState | kWriteLock);
  const FileId id = ref.file_id;
  add_unique(append_ingest_buf_ref_, id, {std::move(ref), std::move(state)});
}

// Setting and clearing share one list, so a set of operations holds at most one write head change
// for a buffer; a set followed by a clear panics.
void Operations::add_set_stream_buf_write_head(IngestBufModel buf, std::uint64_t write_head) {
  raise(kHas | kWritesMetadata | kWriteLock);
  const FileId id = buf.file_id;
  add_unique(update_stream_buf_write_head_, id, {std::move(buf), write_head});
}

void Operations::add_clear_stream_buf_write_head(IngestBufModel buf) {
  raise(kHas | kWritesMetadata | kWriteLock);
  const FileId id = buf.file_id;
  // An absent write head is what tells a clear from a set; a write head of 0 is still a set.
  add_unique(update_stream_buf_write_head_, id, {std::move(buf), std::nullopt});
}

void Operations::add_set_series_buf_write_head(IngestBufModel buf, std::uint64_t write_head) {
  raise(kHas | kWritesMetadata | kWriteLock);
  const FileId id = buf.file_id;
  add_unique(update_series_buf_write_head_, id, {std::move(buf), write_head});
}

void Operations::add_clear_series_buf_write_head(IngestBufModel buf) {
  raise(kHas | kWritesMetadata | kWriteLock);
  const FileId id = buf.file_id;
  add_unique(update_series_buf_write_head_, id, {std::move(buf), std::nullopt});
}

// Raises kReleases although nothing is queued for deletion, so a set holding just this update
// still reports that it releases files.
void Operations::add_update_document_collection(DocumentCollectionModel coll,
                                                std::filesystem::path new_path, Schema schema) {
  raise(kHas | kReleases | kWritesMetadata | kWriteLock);
  const FileId id = coll.file_id;
  add_unique(update_document_collection_, id, {std::move(coll), std::move(new_path), schema});
}

// Replaces the span's index set, if it has one. The release flag is not raised here but by
// add_delete_index_set, so it appears only when there is an old set to delete.
void Operations::add_create_stable_span_index_set(StableSpanModel span, IndexSetModel index_set) {
  raise(kHas | kWritesMetadata);
  if (span.index_set) add_delete_index_set(*span.index_set);
  // Passed as a copy, because the pair pushed below still needs the model.
  add_create_index_set(index_set);
  create_stable_span_index_set_.push_back({std::move(span), std::move(index_set)});
}

// The delete queued here brings in kReleases. The pair records which span loses the set, which the
// delete entry alone does not say.
void Operations::add_delete_stable_span_index_set(StableSpanModel span, IndexSetModel index_set) {
  raise(kHas | kWritesMetadata);
  add_delete_index_set(index_set);
  delete_stable_span_index_set_.push_back({std::move(span), std::move(index_set)});
}

void Operations::add_shrink_stable_span(StableSpanModel span, StableSpanLogicalRange range) {
  raise(kHas | kWritesMetadata | kMaintenanceLock);
  const FileId id = span.file_id;
  add_unique(shrink_stable_span_, id, {std::move(span), range});
}

void Operations::add_create_series_buf(IngestBufModel buf) {
  raise(kHas | kWritesMetadata);
  SeriesBufMetadata metadata = ingest_buf_metadata(buf);
  const FileId id = buf.file_id;
  add_unique(create_series_buf_, id, {std::move(buf), std::move(metadata)});
}

void Operations::add_create_column_span(ColumnSpanModel span) {
  raise(kHas | kWritesMetadata | kMaintenanceLock);
  SeriesSpanMetadata metadata = column_span_metadata(span);
  const FileId id = span.file_id;
  add_unique(create_column_span_, id, {std::move(span), std::move(metadata)});
}

void Operations::add_delete_series_buf(IngestBufModel buf) {
  raise(kHas | kReleases | kWritesMetadata | kWriteState | kMaintenanceLock);
  const FileId id = buf.file_id;
  add_first(delete_series_buf_, id, std::move(buf));
}

void Operations::add_delete_column_span(ColumnSpanModel span) {
  raise(kHas | kReleases | kWritesMetadata | kWriteState | kMaintenanceLock);
  const FileId id = span.file_id;
  add_first(delete_column_span_, id, std::move(span));
}

void Operations::add_shrink_column_span(ColumnSpanModel span, ColumnSpanLogicalRange range) {
  raise(kHas | kWritesMetadata | kMaintenanceLock);
  const FileId id = span.file_id;
  add_unique(shrink_column_span_, id, {std::move(span), range});
}

// A later call replaces the earlier params together with their check flag. Both locks are
// required.
void Operations::set_params(StoreParams params, bool check) {
  raise(kHas | kWritesMetadata | kWriteLock | kMaintenanceLock);
  params_ = ParamsChange{std::move(params), check};
}

// The last value wins; there is no duplicate check as there is for the lists.
void Operations::set_cluster_generation(std::uint64_t generation) {
  raise(kHas | kWritesMetadata);
  cluster_generation_ = generation;
}

void Operations::set_max_ingest_buf_ordering(std::uint64_t ordering) {
  raise(kHas | kWritesMetadata | kWriteLock);
  max_ingest_buf_ordering_ = ordering;
}

// Leaves kHas alone, so a set that is only marked still counts as empty and Kernel::execute
// returns before taking a lock.
void Operations::mark_replicated() { raise(kReplicated | kWriteLock | kMaintenanceLock); }

}  // namespace oskel::bytes
