/*
 * Holds a store's metadata in a key-value store on disk and, as encoded bytes, in values_.
 * begin_batch sets busy_ and hands out a batch, whose setters queue operations that its own reads
 * can see; commit writes them in one transaction, moves them into values_ and clears busy_. The
 * same flag marks both an open batch and a poisoned object: while it is set, new batches,
 * checkpoints and store_path fail, but committed values stay readable. A new store is built under
 * a temporary name and placed at its real path last.
 */
#include "oskel/bytes/store/metadata/metadata.h"

#include "oskel/bytes/store/metadata/store_params.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/json/utf8.h"
#include "oskel/std/endian.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

namespace {

Error metadata_error(MetadataError::Kind kind, std::optional<Error> cause = std::nullopt) {
  return MetadataError(kind, std::move(cause)).to_error();
}

// A value held in memory was checked when it was loaded or encoded by this layer: a decoding
// failure here is a broken invariant.
template <class T>
T decode_held(Result<T> r) {
  if (!r) panic("corrupted metadata value");
  return std::move(*r);
}

// The name a new store's first generation is built under: it is not a generation file name (its
// extension is not "metadata"), so an interrupted creation is never taken for the store.
std::filesystem::path creation_path(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p += ".new";
  return p;
}

}  // namespace

// Batches.

void MetadataBatch::insert(MetadataOp op) {
  // The index refers to the newest operation for a key, and older ones stay in ops_. Two puts of
  // one key as the first operations take positions 0 and 1 and leave the index at 1. The line must
  // precede the push, which changes the size and moves the key away.
  key_index_[op.key] = ops_.size();
  ops_.push_back(std::move(op));
}

// The pointer leads into ops_, so a later insert may invalidate it. Null means the batch does not
// touch the key, which differs from a pending remove.
const MetadataOp* MetadataBatch::get_pending(const StoreKey& key) const {
  auto it = key_index_.find(key);
  return it == key_index_.end() ? nullptr : &ops_[it->second];
}

std::optional<std::span<const std::uint8_t>> MetadataBatch::get_current(const StoreKey& key) const {
  if (const MetadataOp* op = get_pending(key)) {
    // A pending remove hides the committed value, so the lookup must not fall through to it.
    if (op->is_remove()) return std::nullopt;
    return std::span<const std::uint8_t>(*op->value);
  }
  // The span borrows the bytes held in values_ and does not own them.
  if (const Bytes* v = md_->get_committed(key)) return std::span<const std::uint8_t>(*v);
  return std::nullopt;
}

void MetadataBatch::put_store_max_buf_ordering(std::uint64_t v) {
  insert({StoreKey::from_bytes(kMaxBufOrderingKey), encode_metadata_u64(v)});
}

// Sees this batch's own writes before the committed record, and gives nullopt when neither exists
// or the record is being removed.
std::optional<StreamSpanMetadata> MetadataBatch::get_stream_span(const FileId& id) const {
  auto bytes = get_current(MetadataKey::record(metadata_prefix::kStreamSpan, id));
  if (!bytes) return std::nullopt;
  return decode_held(StreamSpanMetadata::decode(*bytes));
}

// Changes one record by decoding its current bytes, applying the change and queueing the new
// encoding. Since pending operations are read first, two updates of the same record in one batch
// build on each other. The record must exist, as updating a missing one panics.
template <class T, class F>
void MetadataBatch::update(const StoreKey& key, F&& change) {
  auto bytes = get_current(key);
  if (!bytes) panic("attempt to update missing value");
  T record = decode_held(T::decode(*bytes));
  change(record);
  put(key, record.encode());
}

// A number sets the write head and nullopt clears it; the rest of the record is kept.
void MetadataBatch::set_stream_buf_write_head(const FileId& id, std::optional<std::uint64_t> wh) {
  update<StreamBufMetadata>(MetadataKey::record(metadata_prefix::kStreamBuf, id),
                            [&](StreamBufMetadata& r) { r.write_head = wh; });
}

void MetadataBatch::set_series_buf_write_head(const FileId& id, std::optional<std::uint64_t> wh) {
  update<SeriesBufMetadata>(MetadataKey::record(metadata_prefix::kSeriesBuf, id),
                            [&](SeriesBufMetadata& r) { r.write_head = wh; });
}

// Only the two logical bounds change; the other fields of the record are encoded again as they
// were.
void MetadataBatch::set_stable_span_logical_range(const FileId& id, u128 start, u128 end) {
  update<StreamSpanMetadata>(MetadataKey::record(metadata_prefix::kStreamSpan, id),
                             [&](StreamSpanMetadata& r) {
                               r.logical_range_start = start;
                               r.logical_range_end = end;
                             });
}

void MetadataBatch::set_column_span_logical_range(const FileId& id, u128 start, u128 end) {
  update<SeriesSpanMetadata>(MetadataKey::record(metadata_prefix::kSeriesSpan, id),
                             [&](SeriesSpanMetadata& r) {
                               r.logical_range_start = start;
                               r.logical_range_end = end;
                             });
}

void MetadataBatch::attach_stable_span_index_set(const FileId& span, const FileId& index_set,
                                                 bool& attached) {
  // An index set already named in the record is replaced without a comparison.
  update<StreamSpanMetadata>(MetadataKey::record(metadata_prefix::kStreamSpan, span),
                             [&](StreamSpanMetadata& r) { r.index_set = index_set; });
  attached = false;
}

void MetadataBatch::detach_stable_span_index_set(const FileId& span, const FileId& index_set) {
  update<StreamSpanMetadata>(MetadataKey::record(metadata_prefix::kStreamSpan, span),
                             [&](StreamSpanMetadata& r) {
                               // The comparison keeps a newer attachment: if the record names set
                               // B, detaching set A leaves B in place. The record is queued again
                               // either way.
                               if (r.index_set == index_set) r.index_set.reset();
                             });
}

void MetadataBatch::set_collection_file(const FileId& id, const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  // A path that ends in a separator has an empty file name, so the name comes from its parent:
  // /a/docs/ gives docs.
  if (name.empty() || name == "." || name == "..") name = path.parent_path().filename();
  const std::string text = name.string();
  // The record stores the name as text, so it must be valid UTF-8 and more than a dot entry;
  // anything else panics before an operation is queued.
  if (text.empty() || text == "." || text == ".." || !json::is_valid_utf8(text))
    panic("invalid collection name");
  update<DocumentCollectionMetadata>(MetadataKey::record(metadata_prefix::kCollection, id),
                                     [&](DocumentCollectionMetadata& r) { r.file_name = text; });
}

// Consumes the batch. The order is fixed: write all operations, complete the transaction,
// checkpoint if due, update the memory copy, and release the metadata for the next batch.
Result<void> MetadataBatch::commit() && {
  Metadata& md = *md_;
  // Every failure below returns with `busy` still set: the metadata is poisoned.
  auto txn = md.store_.begin();
  if (!txn)
    return fail(metadata_error(MetadataError::Kind::BeginTransaction, std::move(txn).error()));
  for (const MetadataOp& op : ops_) {
    // The operations are replayed in the order they were queued, so for a repeated key the last
    // one decides, in agreement with what get_pending showed.
    auto r = op.value ? txn->put(op.key.as_bytes(), *op.value) : txn->delete_key(op.key.as_bytes());
    if (!r) panic("failed to set an in-memory value");
  }
  if (auto r = txn->partial_complete(); !r)
    return fail(metadata_error(MetadataError::Kind::CommitTransaction, std::move(r).error()));
  (void)txn->full_complete();
  StoreMetrics::get().keyvalues_transaction_commit.add();
  // Commits are counted only when there is a path source, because the pointer test comes first and
  // skips the increment.
  if (md.paths_ && ++md.commits_since_checkpoint_ >= Metadata::kCheckpointThreshold) {
    md.commits_since_checkpoint_ = 0;
    // The commit is durable but `values` does not hold it yet: a failed checkpoint must leave
    // the object refusing further writes.
    OSKEL_TRY(md.run_checkpoint((*md.paths_)()));
  }
  // The same order as on disk gives the same final value for a repeated key. The values are moved
  // out, so the queue and its index are emptied afterwards.
  for (MetadataOp& op : ops_) {
    if (op.value) {
      md.values_.insert_or_assign(op.key, std::move(*op.value));
    } else {
      md.values_.erase(op.key);
    }
  }
  ops_.clear();
  key_index_.clear();
  // The last step, reached only on success; from here begin_batch works again.
  md.busy_ = false;
  return {};
}

// The metadata object.

Result<Metadata> Metadata::create_staged(const std::filesystem::path& path,
                                         std::optional<PathSource> checkpoint_paths) {
  // The store is built here and stays under this name until place is called, so a caller must not
  // treat the staged object as created at path.
  const std::filesystem::path temp = creation_path(path);
  // A leftover of an interrupted creation holds nothing the store ever committed.
  if (platform::exists(temp)) (void)platform::remove_file(temp);
  auto store = KeyValueStore::create(temp);
  if (!store) return fail(metadata_error(MetadataError::Kind::Create, std::move(store).error()));
  Metadata md(std::move(*store), {}, std::move(checkpoint_paths));
  auto batch = OSKEL_TRY(md.begin_batch());
  // The version is the first record and has a commit of its own, before any parameters are
  // written.
  batch.put_version(1);
  OSKEL_TRY(std::move(batch).commit());
  return md;
}

Result<void> Metadata::place(const std::filesystem::path& path) {
  // Written under a temporary name, synced, renamed, the directory synced; the creation file is
  // removed. A failure leaves the object poisoned.
  busy_ = true;
  // Runs after the initial commits, so the file that appears at path already holds them.
  if (auto r = store_.checkpoint(path); !r)
    return fail(metadata_error(MetadataError::Kind::Create, std::move(r).error()));
  busy_ = false;
  StoreMetrics::get().kernel_metadata_store_create.add();
  return {};
}

Result<Metadata> Metadata::create(const std::filesystem::path& path,
                                  std::optional<PathSource> checkpoint_paths,
                                  const StoreParams* params) {
  Metadata md = OSKEL_TRY(create_staged(path, std::move(checkpoint_paths)));
  // Null params leave a store that holds only its version record.
  if (params) {
    auto batch = OSKEL_TRY(md.begin_batch());
    StoreParams::write_all(batch, *params);
    OSKEL_TRY(std::move(batch).commit());
  }
  // Placing comes last: an interruption before it leaves only the temporary file, which the next
  // creation at this path removes.
  OSKEL_TRY(md.place(path));
  return md;
}

namespace {
// The key-value store's error for the file at `path`, naming the file when the error does not.
Error naming_file(const std::filesystem::path& path, Error e) {
  using K = KeyValueStoreErrorKind;
  // Errors of these kinds are returned unchanged; wrapping them would name the file a second time.
  for (K named : {K::kKeyValueStoreDoesNotExist, K::kFileOpen, K::kSync, K::kNoCommit}) {
    if (KeyValueStoreError::is(e, named)) return e;
  }
  return KeyValueStoreError::file_open(path.string(), std::move(e));
}
}  // namespace

// Checks a file by replaying it, without loading its values or building a Metadata.
Result<void> Metadata::check_generation(const std::filesystem::path& path) {
  auto replayed = KeyValueStore::replay(path);
  if (!replayed)
    return fail(
        metadata_error(MetadataError::Kind::Open, naming_file(path, std::move(replayed).error())));
  // A replay can succeed on a file without a commit, so that case is refused separately.
  if (!replayed->committed)
    return fail(
        metadata_error(MetadataError::Kind::Open, KeyValueStoreError::no_commit(path.string())));
  return {};
}

Result<Metadata> Metadata::open(const std::filesystem::path& path,
                                std::optional<PathSource> checkpoint_paths) {
  auto store = KeyValueStore::open(path);
  if (!store)
    return fail(
        metadata_error(MetadataError::Kind::Open, naming_file(path, std::move(store).error())));
  Values values;
  {
    // The reader lives only inside this block, so the read has ended before the store is moved
    // into the result.
    auto reader = store->read();
    if (!reader) return fail(metadata_error(MetadataError::Kind::Open, std::move(reader).error()));
    values = reader->load_all();
  }
  // This one pass over the loaded values is what allows decode_held to panic later instead of
  // returning an error.
  for (const auto& [key, value] : values) {
    if (auto r = validate_metadata_value(key.as_bytes(), value); !r)
      return fail(metadata_error(MetadataError::Kind::ReadPayload, std::move(r).error()));
  }
  StoreMetrics::get().kernel_metadata_store_open.add();
  return Metadata(std::move(*store), std::move(values), std::move(checkpoint_paths));
}

// Leaves busy_ to its callers. Both have it set by now, so a failure here keeps the object
// poisoned.
Result<void> Metadata::run_checkpoint(const std::filesystem::path& next) {
  if (auto r = store_.checkpoint(next); !r)
    return fail(metadata_error(MetadataError::Kind::Checkpoint, std::move(r).error()));
  return {};
}

Result<void> Metadata::checkpoint() {
  // The recorded reason travels with the error, so a caller refused because of refuse_writes
  // learns why.
  if (busy_) return fail(metadata_error(MetadataError::Kind::Poisoned, read_only_reason_));
  busy_ = true;
  // Without a path source the call writes nothing and still succeeds.
  if (paths_) {
    commits_since_checkpoint_ = 0;
    OSKEL_TRY(run_checkpoint((*paths_)()));
  }
  StoreMetrics::get().kernel_metadata_store_checkpoint.add();
  busy_ = false;
  return {};
}

// Shares the flag with batches, so it must be called while no batch is open: the commit of an open
// batch would clear the flag and lift the refusal. Reads of committed values go on working.
void Metadata::refuse_writes(Error reason) {
  busy_ = true;
  read_only_reason_ = std::move(reason);
}

Result<std::filesystem::path> Metadata::store_path() const {
  if (busy_) return fail(metadata_error(MetadataError::Kind::Poisoned, read_only_reason_));
  return store_.path();
}

// Only one batch can be open at a time; a second request fails as Poisoned until the first has
// committed.
Result<MetadataBatch> Metadata::begin_batch() {
  if (busy_) return fail(metadata_error(MetadataError::Kind::Poisoned, read_only_reason_));
  busy_ = true;
  // The batch works on this object through a pointer, so the object must stay where it is while
  // the batch is open.
  return MetadataBatch(this);
}

// Looks only at committed values, so changes queued in an open batch are not seen. The pointer
// leads into values_ and must not be kept across a commit, which may replace or erase the entry.
const Bytes* Metadata::get_committed(const StoreKey& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

const Bytes* Metadata::get_committed(std::string_view key) const {
  return get_committed(StoreKey::from_bytes(key));
}

std::optional<std::string> Metadata::get_decoded(const StoreKey& key) const {
  const Bytes* v = get_committed(key);
  if (!v) return std::nullopt;
  return decode_held(decode_metadata_string(*v));
}

std::optional<FileId> Metadata::read_replication_group() const {
  const Bytes* v = get_committed(kReplicationGroupKey);
  if (!v) return std::nullopt;
  return decode_held(ReplicationGroup::decode(*v)).number;
}

// The first candidate wins: if a value is stored, it is returned and the candidate is ignored;
// otherwise the candidate is committed and returned. Storing needs its own batch, so with no
// stored value the call fails while another batch is open.
Result<FileId> Metadata::read_cluster_state(const FileId& candidate) {
  if (auto stored = read_replication_group()) return *stored;
  auto batch = OSKEL_TRY(begin_batch());
  batch.insert({StoreKey::from_bytes(kReplicationGroupKey), ReplicationGroup{candidate}.encode()});
  OSKEL_TRY(std::move(batch).commit());
  return candidate;
}

// An absent record reads as 0, so a caller cannot tell it from a stored 0.
std::uint64_t Metadata::read_cluster_generation() const {
  const Bytes* v = get_committed(kClusterGenerationKey);
  return v ? decode_held(decode_metadata_u64(*v)) : 0;
}

std::uint64_t Metadata::read_max_buf_ordering() const {
  const Bytes* v = get_committed(kMaxBufOrderingKey);
  return v ? decode_held(decode_metadata_u64(*v)) : 0;
}

// Unlike the two counters above, an absent version is reported as nullopt and not as 0.
std::optional<std::uint64_t> Metadata::read_version() const {
  const Bytes* v = get_committed(MetadataKey::version());
  if (!v) return std::nullopt;
  return decode_held(decode_metadata_u64(*v));
}

// The result is ordered by entry name, whatever order the platform listed, and a listing error
// carries the directory's path.
Result<std::map<std::string, platform::DirEntry>> list_store_directory(
    const std::filesystem::path& directory) {
  auto entries = platform::list_directory(directory);
  if (!entries) return fail(IoErrorPath(directory, std::move(entries).error()).to_error());
  std::map<std::string, platform::DirEntry> out;
  for (auto& e : *entries) {
    std::string name = e.name;
    out.emplace(std::move(name), std::move(e));
  }
  return out;
}

}  // namespace oskel::bytes
