#pragma once

// The store's metadata: a transactional key-value store whose whole committed contents are kept
// in memory, so that every read is answered without touching the file. One writer at a time
// collects changes in a `MetadataBatch` and commits them as one key-value transaction; memory is
// brought up to date after the file, in the same order. Every 533 commits (and on request) the
// key-value store is checkpointed into the next file of the metadata file set.
//
// A failure in the middle of a write leaves the object refusing every further write (it stays
// `busy`, i.e. poisoned) until the store is opened again, so memory and file never silently
// diverge. Every value is checked when the metadata is opened: a value that does not decode as
// the form its key names fails the open with an error naming the key, so the values held in
// memory afterwards are known to decode and a decoding failure later is a broken invariant.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/metadata/metadata_records.h"
#include "oskel/bytes/store/open/store_files.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

using MetadataId = FileId;

class Metadata;
struct StoreParams;

inline constexpr ErrorDomain kMetadataRecoveryDomain{"metadata recovery",
                                                     ErrorCategory::kInvalidInput};

// What recovery refuses before it touches anything: a store directory whose data files are
// there while no metadata generation names them. Opening it as a new store would set every one
// of them aside as unknown; the metadata is to be restored or rebuilt from the files instead.
class MetadataRecoveryError : public TableError<MetadataRecoveryError> {
 public:
  enum class Kind : int { MissingGeneration, OpenedReadOnly };
  static constexpr const ErrorDomain& kDomain = kMetadataRecoveryDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"MissingGeneration",
       "the metadata generation {generation} is missing while the store holds {count} data "
       "files: {files}",
       {"generation", "count", "files"}},
      {"OpenedReadOnly",
       "the store was opened read-only: its disk had no room for a metadata checkpoint",
       {},
       ErrorDebugForm::kCause},
  };
  // Why a store opened read-only refuses writes; the cause is the checkpoint's failure.
  static MetadataRecoveryError opened_read_only(Error cause) {
    return {Kind::OpenedReadOnly, {}, std::move(cause)};
  }
  // `generation`: the name pattern of the missing file in its directory; `files`: the data files
  // found (the first few of them, with "…" after them when there are more).
  static MetadataRecoveryError missing_generation(std::filesystem::path generation,
                                                  std::uint64_t count, std::string files) {
    return {Kind::MissingGeneration, {std::move(generation), count, std::move(files)}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

// One staged change: a put (value present) or a remove.
struct MetadataOp {
  StoreKey key;
  std::optional<Bytes> value;
  bool is_remove() const { return !value.has_value(); }
};

class MetadataBatch {
 public:
  MetadataBatch(MetadataBatch&&) = default;
  MetadataBatch& operator=(MetadataBatch&&) = delete;
  // A batch dropped without its commit leaves the metadata poisoned.
  ~MetadataBatch() = default;

  // Appends the operation and makes it the latest for its key.
  void insert(MetadataOp op);
  void put(StoreKey key, Bytes value) { insert({std::move(key), std::move(value)}); }
  void remove(StoreKey key) { insert({std::move(key), std::nullopt}); }
  // The latest staged operation for the key, or none.
  const MetadataOp* get_pending(const StoreKey& key) const;
  // The bytes of the key as the batch would leave them (a staged remove is absent).
  std::optional<std::span<const std::uint8_t>> get_current(const StoreKey& key) const;

  // Commits every operation, in order, as one key-value transaction; then brings the committed
  // values up to date and runs the checkpoint policy. Any failure leaves the metadata poisoned.
  Result<void> commit() &&;

  const std::vector<MetadataOp>& ops() const { return ops_; }

  // Record staging.
  void put_version(std::uint64_t version) {
    put(MetadataKey::version(), encode_metadata_u64(version));
  }
  void put_buf_record(const StoreKey& key, const StreamBufMetadata& record) {
    put(key, record.encode());
  }
  void put_column_span(const StoreKey& key, const SeriesSpanMetadata& r) { put(key, r.encode()); }
  void put_stable_span(const StoreKey& key, const StreamSpanMetadata& r) { put(key, r.encode()); }
  void put_collection(const StoreKey& key, const DocumentCollectionMetadata& r) {
    put(key, r.encode());
  }
  void put_index_set(const FileId& id, std::string_view file_name) {
    put(MetadataKey::record(metadata_prefix::kIndexSet, id), encode_metadata_string(file_name));
  }
  // "store-maxbufordering" = v.
  void put_store_max_buf_ordering(std::uint64_t v);

  // The stable span record as this batch would leave it.
  std::optional<StreamSpanMetadata> get_stream_span(const FileId& id) const;

  // Updates in place of records known to exist: a missing record stops the program with
  // "attempt to update missing value".
  void set_stream_buf_write_head(const FileId& id, std::optional<std::uint64_t> write_head);
  void set_series_buf_write_head(const FileId& id, std::optional<std::uint64_t> write_head);
  void set_stable_span_logical_range(const FileId& id, u128 start, u128 end);
  void set_column_span_logical_range(const FileId& id, u128 start, u128 end);
  // Sets the span's `index_set`; `attached` is cleared when the record was updated.
  void attach_stable_span_index_set(const FileId& span, const FileId& index_set, bool& attached);
  // Clears `index_set` when it holds exactly `index_set`; stages the record either way.
  void detach_stable_span_index_set(const FileId& span, const FileId& index_set);
  // Replaces the collection's `file_name` by the path's final component.
  void set_collection_file(const FileId& id, const std::filesystem::path& path);

 private:
  friend class Metadata;
  explicit MetadataBatch(Metadata* md) : md_(md) {}
  template <class T, class F>
  void update(const StoreKey& key, F&& change);

  Metadata* md_;
  std::vector<MetadataOp> ops_;
  std::unordered_map<StoreKey, std::size_t, StoreKeyHash> key_index_;
};

class Metadata {
 public:
  static constexpr std::uint32_t kCheckpointThreshold = 533;
  using PathSource = std::function<std::filesystem::path()>;
  using Values = std::map<StoreKey, Bytes>;

  Metadata(Metadata&&) = default;
  Metadata& operator=(Metadata&&) = default;

  // A new metadata store at `path` holding the metadata version 1 and, when given, the store
  // parameters. It is built under a temporary name beside `path`, synced and only then put in
  // place, so a crash never leaves a partial file under a generation name. Errors: Create (file
  // creation), or the batch's error (begin, commit, or the final placing as Checkpoint).
  static Result<Metadata> create(const std::filesystem::path& path,
                                 std::optional<PathSource> checkpoint_paths,
                                 const StoreParams* params = nullptr);
  static Result<Metadata> create(const std::filesystem::path& path, const MetadataFiles& files,
                                 const StoreParams* params = nullptr) {
    return create(path, PathSource([files] { return files.next_path(); }), params);
  }
  // Opens the key-value store at `path`, loads and checks every pair. Errors: Open around the
  // key-value store error, which names the file; ReadPayload around the MetadataValueError of a
  // value that does not decode as its key's form (naming the key).
  static Result<Metadata> open(const std::filesystem::path& path,
                               std::optional<PathSource> checkpoint_paths);
  // Reads the generation file at `path` without changing it: Open around the key-value store
  // error (naming the file) when it cannot be read, or around kNoCommit when it holds no
  // committed transaction. Every generation is placed holding one (a new store's first commit, or
  // a checkpoint), so a file without one is damaged, not empty.
  static Result<void> check_generation(const std::filesystem::path& path);
  static Result<Metadata> open(const std::filesystem::path& path, const MetadataFiles& files) {
    return open(path, PathSource([files] { return files.next_path(); }));
  }

  // Finds, creates or opens the store's metadata at store open, checkpoints it and brings it to
  // the current record forms. A directory without any generation file is a new store only when
  // it holds no data file of the store either: with data files there, the open fails with
  // OpenMetadataStore around MissingGeneration and moves nothing. Errors are StoreError values.
  static Result<Metadata> recover(const StoreFiles& files, const StoreParams& params);

  // Rewrites the key-value store into the next file of the set (when a path source is given),
  // removing the file it replaces. Poisoned while busy; a failure leaves it poisoned.
  Result<void> checkpoint();
  // Leaves the metadata answering reads and refusing every write and checkpoint with Poisoned
  // around `reason`: a store opened read-only.
  void refuse_writes(Error reason);
  // Whether the metadata was left refusing writes by `refuse_writes`.
  bool read_only() const { return read_only_reason_.has_value(); }
  // A copy of the current file's path; Poisoned while busy.
  Result<std::filesystem::path> store_path() const;

  // A new empty batch; Poisoned while another batch is open or after a failure.
  Result<MetadataBatch> begin_batch();

  // Readers of the committed values.
  const Bytes* get_committed(std::string_view key) const;
  const Bytes* get_committed(const StoreKey& key) const;
  // The committed entries under an 8-byte record prefix: prefix + 16 x 00 to prefix + 16 x FF.
  auto scan_prefix(std::string_view prefix) const {
    return StoreKey::prefix_range(prefix).within(values_);
  }
  // The value under a 24-byte key decoded as a string; none when absent.
  std::optional<std::string> get_decoded(const StoreKey& key) const;
  std::optional<FileId> read_replication_group() const;
  // The stored group id, or `candidate` after storing it.
  Result<FileId> read_cluster_state(const FileId& candidate);
  std::uint64_t read_cluster_generation() const;
  std::uint64_t read_max_buf_ordering() const;
  std::optional<std::uint64_t> read_version() const;

  const Values& values() const { return values_; }
  std::uint32_t commits_since_checkpoint() const { return commits_since_checkpoint_; }
  bool poisoned() const { return busy_; }
  KeyValueStore& store() { return store_; }

 private:
  friend class MetadataBatch;
  Metadata(KeyValueStore store, Values values, std::optional<PathSource> paths)
      : store_(std::move(store)), values_(std::move(values)), paths_(std::move(paths)) {}
  Result<void> run_checkpoint(const std::filesystem::path& next);
  // A new metadata store under the creation name beside `path`, holding the version.
  static Result<Metadata> create_staged(const std::filesystem::path& path,
                                        std::optional<PathSource> checkpoint_paths);
  // Puts a staged store in place at `path`.
  Result<void> place(const std::filesystem::path& path);

  KeyValueStore store_;
  Values values_;
  std::optional<PathSource> paths_;
  std::uint32_t commits_since_checkpoint_ = 0;
  bool busy_ = false;
  std::optional<Error> read_only_reason_;
};

// The entries of the store directory, ordered by file name; the error carries the directory.
Result<std::map<std::string, platform::DirEntry>> list_store_directory(
    const std::filesystem::path& directory);

}  // namespace oskel::bytes
