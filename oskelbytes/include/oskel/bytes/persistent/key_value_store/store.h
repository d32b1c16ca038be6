#pragma once

// The transactional key-value store file: an append-only log of transactions (put and delete
// records closed by a commit marker) replayed into a snapshot at open, shed by checkpoints.
//
// Durability rules:
//  - a commit writes its records and marker at the end of the file and syncs before it succeeds
//    (a commit that crosses a 4096-byte page boundary syncs its records before writing the
//    marker, so a marker on disk always follows complete records);
//  - at open everything after the last commit marker belongs to at most one unfinished commit:
//    it is cut off the file, so that it can never be applied together with a later transaction;
//    a damaged record that no commit marker closes is such a torn tail, while a damaged record
//    closed by a commit marker (of its own or a later transaction) is corruption and fails the
//    open;
//  - a checkpoint is written under a temporary name, synced, renamed into place and the
//    directory synced, so the destination name only ever holds a complete store; a file that
//    already holds byte for byte what the checkpoint would write (nothing committed since it
//    was written, as after a store open) is renamed to the destination instead, the directory
//    synced once: its bytes were synced when they were written.
//
// A step that changes the file or the snapshot poisons the store for its duration and clears the
// mark when it succeeds; a poisoned store serves reads and checkpoints but refuses transactions
// until a checkpoint succeeds. The store and its transactions belong to one thread at a time.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/compression/compression.h"
#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/bytes/persistent/key_value_store/error.h"
#include "oskel/bytes/persistent/key_value_store/frame.h"
#include "oskel/bytes/persistent/key_value_store/key.h"
#include "oskel/bytes/persistent/key_value_store/reader.h"
#include "oskel/bytes/persistent/key_value_store/snapshot.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

class KeyValueStore;
struct KeyValueStoreState;

__extension__ typedef unsigned __int128 KeyValueId;

// Records of one transaction, encoded in memory until the commit.
class KeyValueTransactionBuffer {
 public:
  // Appends a put; a key or value longer than the format can express (2^32 - 1 bytes) is
  // refused with kBuffer and appends nothing.
  Result<void> put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  Result<void> put(std::string_view key, std::string_view value) {
    return put(as_u8(key), as_u8(value));
  }
  // Appends a delete (same refusal for an over-long key).
  Result<void> delete_key(std::span<const std::uint8_t> key);
  Result<void> delete_key(std::string_view key) { return delete_key(as_u8(key)); }

  // Encodes `record` with the file's codec straight into the buffer as the value of a put under
  // the id's 16-byte big-endian key. An encoding failure is returned and nothing is appended.
  Result<void> put_payload(const Compression& compression, KeyValueId id,
                           std::span<const std::uint8_t> record,
                           DictionaryTrainer* trainer = nullptr);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  friend class KeyValueStoreTransaction;
  friend class KeyValueStore;
  friend struct KeyValueStoreState;
  Bytes bytes_;
  std::vector<KeyValueCommittedEntry> entries_;  // value ranges in bytes_ until the commit
};

// The 16-byte key of a 128-bit id: the id in big-endian byte order.
StoreKey store_key_from_id(KeyValueId id);
// The id such a key holds; none for a key of another length.
std::optional<KeyValueId> store_key_id(const StoreKey& key);

class KeyValueStoreTransaction {
 public:
  KeyValueStoreTransaction(KeyValueStoreTransaction&& other) noexcept;
  KeyValueStoreTransaction& operator=(KeyValueStoreTransaction&&) = delete;
  KeyValueStoreTransaction(const KeyValueStoreTransaction&) = delete;
  KeyValueStoreTransaction& operator=(const KeyValueStoreTransaction&) = delete;
  // Dropping a transaction before its completion aborts it (a committed but uncompleted one
  // poisons the store: the file holds a transaction the snapshot lacks).
  ~KeyValueStoreTransaction();

  // Stop the program with "attempt to use a committed transaction" after the commit.
  Result<void> put(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  Result<void> put(std::string_view key, std::string_view value) {
    return put(as_u8(key), as_u8(value));
  }
  Result<void> delete_key(std::span<const std::uint8_t> key);
  Result<void> delete_key(std::string_view key) { return delete_key(as_u8(key)); }

  // The commit: appends the records and a commit marker to the file and syncs.
  Result<void> partial_complete();
  // The completion: applies the committed records to the snapshot; returns the new snapshot.
  std::shared_ptr<const KeyValueSnapshot> full_complete();

  // Wraps a buffer taken with `KeyValueStore::take_buffer`, commits and completes it.
  static Result<std::shared_ptr<const KeyValueSnapshot>> commit(KeyValueStore& store,
                                                                KeyValueTransactionBuffer buffer);

 private:
  friend class KeyValueStore;
  KeyValueStoreTransaction(KeyValueStoreState* store, KeyValueTransactionBuffer buffer)
      : store_(store), buffer_(std::move(buffer)) {}
  void check_open() const;

  KeyValueStoreState* store_;
  KeyValueTransactionBuffer buffer_;
  bool partial_done_ = false;
  bool full_done_ = false;
};

class KeyValueCheckpoint {
 public:
  KeyValueCheckpoint(KeyValueCheckpoint&& other) noexcept;
  KeyValueCheckpoint& operator=(KeyValueCheckpoint&&) = delete;
  KeyValueCheckpoint(const KeyValueCheckpoint&) = delete;
  KeyValueCheckpoint& operator=(const KeyValueCheckpoint&) = delete;
  // Dropping an uncommitted checkpoint ends it in the store and removes the file it created.
  ~KeyValueCheckpoint();

  // Writes the live contents into a new file and puts it in place at the destination.
  Result<void> write();
  // Ends the checkpoint without committing it and removes the file it created (a failed removal
  // poisons the store).
  void abort();

  const std::filesystem::path& destination() const { return destination_; }

 private:
  friend class KeyValueStore;
  enum class Stage : std::uint8_t { kReady, kWritten, kTaken };
  KeyValueCheckpoint(KeyValueStoreState* store, KeyValueReader reader,
                     std::filesystem::path destination, bool set_poison)
      : store_(store),
        reader_(std::move(reader)),
        destination_(std::move(destination)),
        set_poison_(set_poison) {}
  void end_in_store();
  Result<void> write_file();

  KeyValueStoreState* store_;
  std::optional<KeyValueReader> reader_;
  std::filesystem::path destination_;
  bool set_poison_;  // the store was unpoisoned when the checkpoint began
  bool once_ = false;
  Stage stage_ = Stage::kReady;
  // Written state.
  std::optional<FileWriter> writer_;
  std::optional<ByteRange> meta_;
  std::uint64_t end_ = 0;
  std::vector<KeyValueCommittedEntry> entries_;
  // The file this checkpoint created (the temporary name, then the destination).
  std::optional<FileDiscardGuard> created_;
};

// What replaying a file gives.
struct KeyValueReplay {
  KeyValueSnapshot::Slot snapshot;
  KeyValueReaderCounter readers;
  bool truncated = false;           // stopped at a cut-off or damaged final record
  std::uint64_t committed_end = 0;  // the end of the last commit (or of the header)
  std::uint64_t file_length = 0;
  // Something was committed: a commit marker was met, or the header holds a legacy checkpoint.
  bool committed = false;
};

class KeyValueStore {
 public:
  KeyValueStore(KeyValueStore&&) noexcept;
  KeyValueStore& operator=(KeyValueStore&&) noexcept;
  ~KeyValueStore();

  // Creates a new file (an existing file fails with kFileCreate).
  static Result<KeyValueStore> create(const std::filesystem::path& path,
                                      const KeyValueMeta& meta = {});
  // Opens and replays an existing file.
  static Result<KeyValueStore> open(const std::filesystem::path& path);
  // Replays a file into a snapshot without opening it for writing.
  static Result<KeyValueReplay> replay(const std::filesystem::path& path);

  // Begins a transaction: kPoisoned, kTransactionActive, or the transaction.
  Result<KeyValueStoreTransaction> begin();
  // The step inside `begin` without the counter: the caller fills the buffer and commits it with
  // `KeyValueStoreTransaction::commit`.
  Result<KeyValueTransactionBuffer> take_buffer();

  // A reader of a snapshot of this store (normally the current one).
  Result<KeyValueReader> read(std::shared_ptr<const KeyValueSnapshot> snapshot) const;
  Result<KeyValueReader> read() const { return read(snapshot()); }

  // One transaction that puts the path's text under the id's 16-byte key.
  Result<void> put_display_and_commit(KeyValueId id, const std::filesystem::path& path);

  Result<KeyValueCheckpoint> begin_checkpoint(const std::filesystem::path& destination);
  // Switches the store to the checkpoint's file; returns the replaced file's path.
  Result<std::filesystem::path> commit_checkpoint(KeyValueCheckpoint& checkpoint, bool delete_old);
  // begin, write, commit (deleting the old file), clean-up; or, when the file already holds
  // what the checkpoint would write, the file renamed to the destination.
  Result<void> checkpoint(const std::filesystem::path& destination);

  const std::filesystem::path& path() const;
  std::uint64_t commit_count() const;
  std::uint64_t applied() const;
  std::uint64_t end() const;
  bool poisoned() const;
  bool active() const;
  std::shared_ptr<const KeyValueSnapshot> snapshot() const;
  std::int64_t reader_count() const;
  // Whether the file holds exactly the bytes a checkpoint of the store would write now: the
  // header, one put record per live key in key order, each right after the one before, and a
  // single commit marker that ends the file.
  bool holds_checkpoint_image() const;

 private:
  friend class KeyValueStoreTransaction;
  explicit KeyValueStore(std::unique_ptr<KeyValueStoreState> state);
  Result<void> checkpoint_by_rename(const std::filesystem::path& destination);
  std::unique_ptr<KeyValueStoreState> state_;
};

}  // namespace oskel::bytes
