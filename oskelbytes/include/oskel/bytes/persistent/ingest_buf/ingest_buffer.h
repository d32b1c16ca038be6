#pragma once

// The shared state of one ingest buffer and the creation of a new buffer.
//
// `IngestBufShared` is the part every user of a buffer shares: the file's path, the counts of
// active reads and writes, the closed flag, and how many blocks the file holds that were
// committed as data. The counts and the flag change under the state's lock. Once closed
// (`make_read_only`), a buffer begins no new read or write, so what it holds can no longer grow.
//
// The buffer's file part (its writer) is produced by an initialiser that opens or creates the
// file, establishes its identifier and writes its beginning; `IngestBuf::create` runs it and
// reports any failure with the new file's path. The standard initialiser is
// `IngestBufFile::create_with_meta` (ingest_buf/ingest_buf_writer.h).
//
// Besides the marks, the state holds what writers hand to readers: the committed length (the
// file offset just past the last complete block; only commits advance it), the pending index of
// the blocks committed since a reader last took it, and, under its own read cache lock, the read
// state that readers share (ingest_buf/ingest_buf_reader.h). Lock order: writer lock, then state
// lock; read cache lock, then state lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "oskel/bytes/persistent/ingest_buf/ingest_buffer_error.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// Completion kinds of an ingest block that the write path passes to `commit_page`: the block's
// end marker is the commit marker 0xCC or the abort marker 0xAA.
inline constexpr std::uint8_t kIngestBlockCommitted = 2;
inline constexpr std::uint8_t kIngestBlockAborted = 3;

// One record of a buffer: its timestamp and the file range of its payload (just past its
// 21-byte header).
struct alignas(16) IngestBlockEntry {
  u128 timestamp = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const IngestBlockEntry&, const IngestBlockEntry&) = default;
};

// The entries of blocks committed over one contiguous file range [start, end).
struct IngestBufIndex {
  std::vector<IngestBlockEntry> entries;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The bytes that the pending indexes of all buffers in the process may hold together (their
// entries' capacity). A commit that would pass it drops its buffer's pending index instead: the
// buffer's next reader scans the part of the file no index covers, as after a restart. Without
// it a store that is written and not read (or not coalesced) kept 32 bytes and more of index per
// event for as long as it was open.
inline constexpr std::uint64_t kPendingIndexBudget = 8 * 1024 * 1024;
// The bytes the entries of every pending index hold now.
std::uint64_t pending_index_bytes();

class IngestBufReadState;
class IngestBlock;
class DirectIngestBlock;
class IngestBufReader;
class IngestBufWriter;
class IngestBufCommit;
struct IngestBufFile;

class IngestBufShared {
 public:
  // A new buffer has no committed blocks; a buffer opened over an existing file passes the
  // number of committed data blocks its scan found and, when it knows it, at most how many
  // records they hold.
  explicit IngestBufShared(std::filesystem::path path, std::uint64_t committed_blocks = 0,
                           std::uint64_t committed_length = 0,
                           std::optional<std::uint64_t> committed_records = std::nullopt)
      : path_(std::move(path)),
        committed_blocks_(committed_blocks),
        committed_length_(committed_length),
        committed_records_(committed_records) {}
  IngestBufShared(const IngestBufShared&) = delete;
  IngestBufShared& operator=(const IngestBufShared&) = delete;
  // Gives back the budget share of its pending index.
  ~IngestBufShared();

  const std::filesystem::path& path() const { return path_; }

  // Active-read and active-write marks. Taking one on a closed buffer stops the program with
  // "attempt to read a closed ingest buffer"; giving back one that is not held stops it too.
  void begin_read();
  void end_read();
  void begin_write();
  void end_write();
  std::uint16_t active_reads() const;
  std::uint16_t active_writes() const;

  // A block's page reached the file with the committed completion kind.
  void note_committed_block();
  std::uint64_t committed_blocks() const;

  // The file offset just past the last complete block.
  std::uint64_t committed_length() const;
  // Whether blocks were committed since a reader last took their entries.
  bool has_pending_index() const;

  bool closed() const;
  // Closes the buffer: drops the cached read state, then fails with ActiveOperations while
  // reads or writes are active; closing a closed buffer succeeds without change.
  Result<void, IngestBufError> make_read_only();
  // Gives back one active read (a reader's).
  void release_reader() { end_read(); }

 private:
  friend class IngestBlock;
  friend class DirectIngestBlock;
  friend class IngestBufReader;
  friend struct IngestBufFile;

  // With the state lock held: appends a committed block's entries over [start, end) to the
  // pending index within the budget (else drops the index), and takes the index out for a reader.
  void add_pending_locked(std::vector<IngestBlockEntry> entries, std::uint64_t start,
                          std::uint64_t end);
  std::optional<IngestBufIndex> take_pending_locked();

  const std::filesystem::path path_;
  mutable std::mutex mu_;  // the state lock
  std::uint16_t active_reads_ = 0;
  std::uint16_t active_writes_ = 0;
  std::uint64_t committed_blocks_;
  std::uint64_t committed_length_;
  // At most the records the committed blocks hold, while it is known (a direct block's are
  // not): a reader gives its entries their room at once instead of growing into it.
  std::optional<std::uint64_t> committed_records_;
  std::optional<IngestBufIndex> pending_;
  // The bytes of the budget the pending index holds (its entries' capacity).
  std::uint64_t pending_bytes_ = 0;
  bool closed_ = false;

  // The read cache lock and the read state readers share. A state, once cached, is never
  // changed: extending it replaces it.
  std::mutex read_cache_mu_;
  std::shared_ptr<const IngestBufReadState> cached_;
};

// The file part of a buffer: what the initialiser hands back (the buffer's writer).
class IngestBufFilePart {
 public:
  virtual ~IngestBufFilePart() = default;
};

// The handle the live set keeps for a buffer: its shared state and, while it is writable, its
// writer (the file part).
struct IngestBuf {
  std::shared_ptr<IngestBufShared> shared;
  std::unique_ptr<IngestBufFilePart> file;

  // The writer, or null for a read-only handle (or a file part of another type).
  IngestBufWriter* writer() const;

  // Opens or creates the file of the buffer whose shared state it is given, establishes its
  // identifier and writes its beginning.
  using Initializer = std::function<Result<std::unique_ptr<IngestBufFilePart>>(
      std::shared_ptr<IngestBufShared>, const FileMetaValues&)>;

  // A new buffer at `path`: its shared state is built around the path and the initialiser makes
  // the file part. Any failure of the initialiser is returned as `Write` with the path and the
  // failure as its source; no reference to the shared state then remains.
  static Result<IngestBuf, IngestBufError> create(std::filesystem::path path,
                                                  const FileMetaValues& meta,
                                                  const Initializer& initialize);
  // A new buffer whose file is created and given its header by
  // `IngestBufFile::create_with_meta`.
  static Result<IngestBuf, IngestBufError> create(std::filesystem::path path,
                                                  const FileMetaValues& meta);

  // Opens an existing buffer file for further writing when the whole-file scan finds it sound
  // (ingest_buf/ingest_buf_scan.cc).
  static Result<IngestBuf, IngestBufError> open_writable(const std::filesystem::path& path);

  // The same without syncing the file first, for a caller that makes it durable itself before
  // anything names it.
  static Result<IngestBuf, IngestBufError> open_writable_unsynced(
      const std::filesystem::path& path);

  // Begins a write block / a direct block at `offset`; errors are `Write` with the path. A
  // handle without a writer stops the program ("attempt to write to read-only ingest buffer").
  Result<IngestBlock, IngestBufError> begin_write() const;
  Result<DirectIngestBlock, IngestBufError> begin_direct_write(std::uint64_t offset) const;
  // Opens a reader up to `head` (everything committed when none); errors are `Read` with the
  // path.
  Result<IngestBufReader, IngestBufError> begin_read(const IngestBufCommit* head,
                                                     bool reverse) const;
  Result<void, IngestBufError> make_read_only() const { return shared->make_read_only(); }
};

}  // namespace oskel::bytes
