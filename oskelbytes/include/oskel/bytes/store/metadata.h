#pragma once

// The store's metadata: a key-value store whose whole contents are kept in memory. It is read once
// at open; changes go through batches committed as key-value transactions; every 533 commits (and
// on request) the key-value store is checkpointed into the next file of the "metadata" file set.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "oskel/bytes/persistent/key_value_store/store.h"
#include "oskel/bytes/persistent/storage_errors.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

using MetadataId = std::array<std::uint8_t, 16>;

// The file set of the metadata: the store directory, the file stem, the set's name and a counter.
// Each `next_path` takes the counter's value, increments it atomically and names the file
// "{stem}.{counter}.{set}" in the store directory, so successive calls give distinct paths.
class MetadataFiles {
 public:
  MetadataFiles(std::filesystem::path directory, std::string stem,
                std::string set_name = "metadata", std::uint64_t first = 0)
      : directory_(std::move(directory)),
        stem_(std::move(stem)),
        set_name_(std::move(set_name)),
        counter_(std::make_shared<std::atomic<std::uint64_t>>(first)) {}

  std::filesystem::path next_path() const;
  // The path of a named file of the store: directory / "{stem}.{name}".
  std::filesystem::path path_for(std::string_view name) const;

 private:
  std::filesystem::path directory_;
  std::string stem_;
  std::string set_name_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Pending changes of the metadata layer, committed as one key-value transaction.
class MetadataBatch {
 public:
  // none: the key is being deleted in this batch.
  using Change = std::optional<Bytes>;

  // The 24-byte key: an 8-byte prefix naming the record kind, then the 16-byte id.
  static StoreKey record_key(std::string_view prefix8, const MetadataId& id);

  void put(StoreKey key, Bytes value) { changes_[std::move(key)] = std::move(value); }
  void put_bytes(std::string_view prefix8, const MetadataId& id, Bytes value) {
    put(record_key(prefix8, id), std::move(value));
  }
  // The value as 8 little-endian bytes under "metaver-" followed by the id.
  void put_version(const MetadataId& id, std::uint64_t value);
  void remove(StoreKey key) { changes_[std::move(key)] = std::nullopt; }

  const Change* find(const StoreKey& key) const {
    auto it = changes_.find(key);
    return it == changes_.end() ? nullptr : &it->second;
  }
  bool empty() const { return changes_.empty(); }
  const std::map<StoreKey, Change>& changes() const { return changes_; }
  void clear() { changes_.clear(); }

 private:
  std::map<StoreKey, Change> changes_;
};

class Metadata {
 public:
  static constexpr std::uint32_t kCheckpointThreshold = 533;
  using PathSource = std::function<std::filesystem::path()>;

  // Opens the key-value store at `path` and loads every pair. Errors are MetadataError values
  // (kMetadataDomain): Open around the key-value store error.
  static Result<Metadata> open(const std::filesystem::path& path,
                               std::optional<PathSource> checkpoint_paths);
  static Result<Metadata> open(const std::filesystem::path& path, const MetadataFiles& files) {
    return open(path, PathSource([files] { return files.next_path(); }));
  }

  // Rewrites the key-value store into the next file of the set (when a path source is given),
  // removing the file it replaces. A failure leaves the metadata store poisoned.
  Result<void> checkpoint();
  // A copy of the current file's path; Poisoned while poisoned.
  Result<std::filesystem::path> path() const;

  // The pending change of a key in the current batch, if any.
  const MetadataBatch::Change* get(const StoreKey& key) const { return batch_.find(key); }
  // Whether a stable span record "stblsp3-" + id exists, counting the current batch.
  bool has_stable_span_record(const MetadataId& id) const;

  MetadataBatch& batch() { return batch_; }
  // Commits the current batch as one transaction, updates `values` and runs the checkpoint
  // policy (every 533 commits).
  Result<void> commit_batch();

  const std::map<StoreKey, Bytes>& values() const { return values_; }
  std::uint32_t commits_since_checkpoint() const { return commits_since_checkpoint_; }
  bool poisoned() const { return poisoned_; }
  KeyValueStore& store() { return store_; }

 private:
  Metadata(KeyValueStore store, std::map<StoreKey, Bytes> values, std::optional<PathSource> paths)
      : store_(std::move(store)), values_(std::move(values)), paths_(std::move(paths)) {}
  Result<void> run_checkpoint();

  KeyValueStore store_;
  std::map<StoreKey, Bytes> values_;
  MetadataBatch batch_;
  std::optional<PathSource> paths_;
  std::uint32_t commits_since_checkpoint_ = 0;
  bool poisoned_ = false;
};

// The entries of the store directory, ordered by file name; the error carries the directory.
Result<std::map<std::string, platform::DirEntry>> list_store_directory(
    const std::filesystem::path& directory);

// A store parameter value as given by a user: an unsigned number of up to 128 bits or a text.
__extension__ typedef unsigned __int128 StoreParamNumber;
using StoreParamValue = std::variant<StoreParamNumber, std::string>;

enum class StoreParamConversionError : std::uint8_t {
  kEmpty,        // an empty text
  kInvalidDigit, // a character other than 0-9 after an optional leading '+'
  kTooLarge,     // beyond 128 bits
  kOutOfRange,   // does not fit the parameter's width
};
std::string_view store_param_conversion_message(StoreParamConversionError e);

Result<std::uint32_t, StoreParamConversionError> parse_u32_value(StoreParamValue value);
Result<std::uint64_t, StoreParamConversionError> parse_u64_value(StoreParamValue value);

}  // namespace oskel::bytes
