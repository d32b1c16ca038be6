/*
 * Keeps the store's metadata in a key-value store on disk together with a full copy in memory,
 * values_. Changes gather in batch_; commit_batch writes them in one transaction, mirrors them
 * into values_ once that transaction is complete, and then clears the batch. When a path source
 * was given, enough commits trigger a checkpoint to a fresh path. A failed call to checkpoint
 * leaves poisoned_ set, and later commits, checkpoints and path queries refuse. Separate helpers
 * list a directory and convert parameter values to bounded integers.
 */
#include "oskel/bytes/store/metadata.h"

#include <limits>

#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/endian.h"

namespace oskel::bytes {

namespace {

Error metadata_error(MetadataError::Kind kind, std::optional<Error> cause = std::nullopt) {
  return MetadataError(kind, std::move(cause)).to_error();
}

}  // namespace

std::filesystem::path MetadataFiles::path_for(std::string_view name) const {
  return directory_ / (stem_ + "." + std::string(name));
}

std::filesystem::path MetadataFiles::next_path() const {
  // fetch_add returns the number before the increment: with stem s, set name m and the counter at
  // 7, this call gives s.7.m and the next one s.8.m. Relaxed order is enough because only the
  // uniqueness of the number matters.
  const std::uint64_t n = counter_->fetch_add(1, std::memory_order_relaxed);
  return path_for(std::to_string(n) + "." + set_name_);
}

// The key is the prefix followed by the raw bytes of the id, not by their text form. The prefixes
// used here are eight characters long, so the id starts at byte 8.
StoreKey MetadataBatch::record_key(std::string_view prefix8, const MetadataId& id) {
  std::string key(prefix8);
  key.append(reinterpret_cast<const char*>(id.data()), id.size());
  return StoreKey::from_bytes(key);
}

void MetadataBatch::put_version(const MetadataId& id, std::uint64_t value) {
  // The value takes eight bytes with the lowest first: 258 is stored as 2, 1 and six zeros.
  Bytes v(8);
  store_u64_le(v.data(), value);
  put_bytes("metaver-", id, std::move(v));
}

Result<Metadata> Metadata::open(const std::filesystem::path& path,
                                std::optional<PathSource> checkpoint_paths) {
  auto store = KeyValueStore::open(path);
  if (!store) return fail(metadata_error(MetadataError::Kind::Open, std::move(store).error()));
  auto reader = store->read();
  if (!reader) return fail(metadata_error(MetadataError::Kind::Open, std::move(reader).error()));
  auto values = reader->load_all();
  // Assigning an error destroys the reader, which ends the read before the store is moved into the
  // new object.
  reader = fail(Error::generic("released"));
  StoreMetrics::get().kernel_metadata_store_open.add();
  return Metadata(std::move(*store), std::move(values), std::move(checkpoint_paths));
}

// Dereferences paths_ unchecked, so callers must test it first. The commit count restarts even if
// the checkpoint then fails.
Result<void> Metadata::run_checkpoint() {
  commits_since_checkpoint_ = 0;
  const std::filesystem::path next = (*paths_)();
  if (auto r = store_.checkpoint(next); !r)
    return fail(metadata_error(MetadataError::Kind::Checkpoint, std::move(r).error()));
  return {};
}

Result<void> Metadata::checkpoint() {
  if (poisoned_) return fail(metadata_error(MetadataError::Kind::Poisoned));
  // Set in advance and cleared only on success, so an early return leaves the object refusing
  // further work.
  poisoned_ = true;
  // Without a path source nothing is written, yet the call succeeds and is counted.
  if (paths_) OSKEL_TRY(run_checkpoint());
  StoreMetrics::get().kernel_metadata_store_checkpoint.add();
  poisoned_ = false;
  return {};
}

Result<std::filesystem::path> Metadata::path() const {
  if (poisoned_) return fail(metadata_error(MetadataError::Kind::Poisoned));
  return store_.path();
}

bool Metadata::has_stable_span_record(const MetadataId& id) const {
  const StoreKey key = MetadataBatch::record_key("stblsp3-", id);
  // A pending change outranks the committed value: a pending delete answers false although values_
  // still has the key, and a pending put answers true before its commit.
  if (const auto* change = batch_.find(key)) return change->has_value();
  return values_.contains(key);
}

Result<void> Metadata::commit_batch() {
  if (poisoned_) return fail(metadata_error(MetadataError::Kind::Poisoned));
  // An empty batch opens no transaction and does not count towards the next checkpoint.
  if (batch_.empty()) return {};
  auto txn = store_.begin();
  if (!txn) return fail(metadata_error(MetadataError::Kind::BeginTransaction, std::move(txn).error()));
  for (const auto& [key, change] : batch_.changes()) {
    // A change without a value stands for a delete.
    auto r = change ? txn->put(key.as_bytes(), *change) : txn->delete_key(key.as_bytes());
    if (!r) return fail(metadata_error(MetadataError::Kind::CommitTransaction, std::move(r).error()));
  }
  if (auto r = txn->partial_complete(); !r)
    return fail(metadata_error(MetadataError::Kind::CommitTransaction, std::move(r).error()));
  txn->full_complete();
  StoreMetrics::get().keyvalues_transaction_commit.add();
  // Memory follows the disk: an error return above leaves values_ and batch_ as they were.
  for (auto& [key, change] : batch_.changes()) {
    if (change) {
      values_[key] = *change;
    } else {
      values_.erase(key);
    }
  }
  batch_.clear();
  // The count goes up even without a path source, because the increment comes first in the
  // condition. An error from here arrives after the batch has been applied both on disk and in
  // memory.
  if (++commits_since_checkpoint_ >= kCheckpointThreshold && paths_) OSKEL_TRY(run_checkpoint());
  return {};
}

Result<std::map<std::string, platform::DirEntry>> list_store_directory(
    const std::filesystem::path& directory) {
  auto entries = platform::list_directory(directory);
  if (!entries) return fail(IoErrorPath(directory, std::move(entries).error()).to_error());
  std::map<std::string, platform::DirEntry> out;
  for (auto& e : *entries) {
    // The map key needs its own copy, since the entry is moved into the map together with its
    // name.
    std::string name = e.name;
    out.emplace(std::move(name), std::move(e));
  }
  return out;
}

std::string_view store_param_conversion_message(StoreParamConversionError e) {
  switch (e) {
    case StoreParamConversionError::kEmpty: return "cannot parse an integer from an empty text";
    case StoreParamConversionError::kInvalidDigit: return "invalid digit found in the text";
    case StoreParamConversionError::kTooLarge: return "the number is too large for 128 bits";
    case StoreParamConversionError::kOutOfRange: return "the number is out of range for the parameter";
  }
  return {};
}

namespace {

// A number passes through unchanged. Text must be decimal digits after at most one plus sign:
// empty text gives kEmpty, while "+" alone and "-1" give kInvalidDigit.
Result<StoreParamNumber, StoreParamConversionError> to_number(const StoreParamValue& value) {
  if (auto* n = std::get_if<StoreParamNumber>(&value)) return *n;
  const std::string& text = std::get<std::string>(value);
  if (text.empty()) return fail(StoreParamConversionError::kEmpty);
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(StoreParamConversionError::kInvalidDigit);
  constexpr StoreParamNumber kMax = ~StoreParamNumber{0};
  StoreParamNumber v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(StoreParamConversionError::kInvalidDigit);
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so v never wraps. If the limit were 255 and v were 25, the digit
    // 5 would pass because (255 - 5) / 10 is 25, and the digit 6 would not because (255 - 6) / 10
    // is 24.
    if (v > (kMax - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  // Overflow is reported only after the whole text is scanned, so a bad character further on still
  // wins with kInvalidDigit.
  if (overflow) return fail(StoreParamConversionError::kTooLarge);
  return v;
}

template <class T>
Result<T, StoreParamConversionError> narrow(StoreParamValue value) {
  const StoreParamNumber n = OSKEL_TRY(to_number(value));
  // The largest value of T is accepted: for 32 bits 4294967295 passes and 4294967296 is out of
  // range.
  if (n > std::numeric_limits<T>::max()) return fail(StoreParamConversionError::kOutOfRange);
  return static_cast<T>(n);
}

}  // namespace

Result<std::uint32_t, StoreParamConversionError> parse_u32_value(StoreParamValue value) {
  return narrow<std::uint32_t>(std::move(value));
}
Result<std::uint64_t, StoreParamConversionError> parse_u64_value(StoreParamValue value) {
  return narrow<std::uint64_t>(std::move(value));
}

}  // namespace oskel::bytes
