#pragma once

// Writing ingest buffer files.
//
// A buffer file is an 8-byte identifier (kind 1 without, kind 2 with a meta section), the meta
// section when there is one (0x33, M u32, M bytes of meta records), then blocks back to back: a
// block is one or more record frames (a 21-byte header 0xEE, timestamp low u64, timestamp high
// u64, payload length u32, then the payload) followed by one end marker byte, 0xCC for commit or
// 0xAA for abort. A block without records is never written; bytes after the last end marker are
// an unfinished block and not part of the buffer.
//
// One block of either kind exists per buffer at a time: a block holds the writer lock from its
// begin until it is dropped. A block is made durable by `commit_page` (the end marker, and at
// most two syncs) and published to readers by `commit`, which advances the committed length and
// hands the block's entries to the pending index.
//
// The writer's poisoned flag is set while a block operation writes or syncs and cleared when it
// succeeds, so a failure leaves it set: the buffer then refuses blocks and has to be replaced.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "oskel/bytes/persistent/file_writer.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_block_marker.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_errors.h"
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/std/error.h"
#include "oskel/std/option_cell.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// The largest payload of one record (a u32 length).
inline constexpr std::uint64_t kIngestMaxPayloadLen = 0xFFFFFFFFull;

// The committed length of a buffer after a block: immutable, shareable with any thread. A reader
// given one reads the buffer only up to that length.
class IngestBufCommit {
 public:
  explicit IngestBufCommit(std::uint64_t length)
      : length_(std::make_shared<const std::uint64_t>(length)) {}
  std::uint64_t length() const { return *length_; }
  static constexpr std::string_view describe() { return "ingest buf commit"; }

 private:
  std::shared_ptr<const std::uint64_t> length_;
};

// One per writable buffer: its file writer and poisoned flag, both under the writer lock.
struct IngestBufWriterState {
  std::mutex writer_mu;
  OptionCell<FileWriter> file;
  bool poisoned = false;
};

// The writable part of a buffer.
class IngestBufWriter final : public IngestBufFilePart {
 public:
  IngestBufWriter(std::shared_ptr<IngestBufShared> shared,
                  std::shared_ptr<IngestBufWriterState> state)
      : shared_(std::move(shared)), state_(std::move(state)) {}

  const std::shared_ptr<IngestBufShared>& shared() const { return shared_; }
  const std::shared_ptr<IngestBufWriterState>& state() const { return state_; }
  // Takes the writer lock (waits while a block exists).
  bool poisoned() const;

 private:
  std::shared_ptr<IngestBufShared> shared_;
  std::shared_ptr<IngestBufWriterState> state_;
};

struct IngestBufFile {
  // Creates the file at the shared state's path (it must not exist yet), for reading and
  // appending: `FileCreate` on failure.
  static Result<IngestBufWriter, IngestBufWriteError> open(std::shared_ptr<IngestBufShared> shared);
  // Creates the file and writes its header: the kind-1 identifier for an empty meta map, else
  // the kind-2 identifier, the meta section header and the meta records, synced; the committed
  // length becomes the header length. After an error the writer stays poisoned.
  static Result<IngestBufWriter, IngestBufWriteError> create_with_meta(
      std::shared_ptr<IngestBufShared> shared, const FileMetaValues& meta);
  // Opens the existing file (no creation) for appending and checks its identifier (kind 2, also
  // accepting kind 1; an empty file gets one written): `FileOpen` / `FileInit`. Bytes past the
  // shared state's committed length (when it holds one) are cut off and the cut synced first:
  // `Rollback` / `Sync`.
  static Result<IngestBufWriter, IngestBufWriteError> reopen(
      std::shared_ptr<IngestBufShared> shared);
  // Takes over `written`, the file at the shared state's path that its caller has just created
  // and written whole, positioned at the end of its bytes, which are the shared state's committed
  // length (the caller checked them by scanning them): what `reopen` would find, without opening
  // and reading the file again. Its bytes count as synced, as a reopened file's do: the caller
  // makes them durable.
  static IngestBufWriter adopt(std::shared_ptr<IngestBufShared> shared, platform::File written);
};

class IngestBlock {
 public:
  static Result<IngestBlock, IngestBufWriteError> begin(const IngestBufWriter& writer);

  IngestBlock(IngestBlock&&) noexcept = default;
  IngestBlock& operator=(IngestBlock&&) = delete;
  // Ends the block: dropped before both `commit_page` and `commit` ran, it poisons the writer.
  // Gives back its active write and the writer lock; unwritten bytes are discarded.
  ~IngestBlock();

  // Appends 21 zero bytes, the placeholder of the next record's header, and returns the buffer;
  // the caller appends the payload, then calls `add`.
  std::vector<std::uint8_t>& reserve_header();
  // Completes the record whose placeholder and payload were just appended. A payload longer than
  // a u32 is refused with OversizeEvent and its bytes are taken out of the block.
  Result<void, IngestBufWriteError> add(std::uint64_t ts_low, std::uint64_t ts_high,
                                        std::uint64_t payload_len);
  // The length check of `add`: nothing for a payload of at most 4,294,967,295 bytes, else
  // OversizeEvent.
  static Result<void, IngestBufWriteError> check_payload_len(std::uint64_t payload_len);
  // The page test of `commit_page`: a block from `start` to `end` (its marker excluded) syncs
  // before its marker when 4096 / start differs from 4096 / end (only blocks starting at or
  // before offset 4096 can).
  static bool syncs_before_marker(std::uint64_t start, std::uint64_t end) {
    return 4096 / start != 4096 / end;
  }
  // Flush, frame the record, flush: the record reaches the file at once.
  Result<void, IngestBufWriteError> write_record(std::span<const std::uint8_t> payload,
                                                 u128 timestamp);
  // Writes the buffered bytes to the file.
  Result<void, IngestBufWriteError> flush();
  // Durable completion: flushes, writes the end marker (the commit or abort form) and syncs.
  Result<void, IngestBufWriteError> commit_page(IngestBlockMarker end);
  // The same with a completion kind of the write path: 2 commits (0xCC), 3 aborts (0xAA); any
  // other value stops the program.
  Result<void, IngestBufWriteError> commit_page(std::uint8_t completion_kind);
  // Publication: advances the committed length and hands the entries to the pending index.
  // After a failed completion (the writer is poisoned) nothing is published and the answer is the
  // poisoned-writer error.
  Result<IngestBufCommit, IngestBufWriteError> commit();

  // The two ways its users complete a block (commit_page then commit).
  Result<IngestBufCommit, IngestBufWriteError> commit_all();
  Result<IngestBufCommit, IngestBufWriteError> abort();
  // Forgets the entries of the records added so far (the abort path).
  void discard_entries() { entries_.clear(); }
  // The bytes buffered and not yet written to the file.
  std::size_t buffered() const { return buffer_.size(); }
  // The buffer's room.
  std::size_t capacity() const { return buffer_.capacity(); }
  // Grows the buffer's capacity to `target` bytes when it is below.
  void reserve(std::size_t target) {
    if (buffer_.capacity() < target) buffer_.reserve(target);
  }
  // Takes back a placeholder (and any payload bytes behind it) that `add` was not called for.
  void drop_reserved(std::size_t length) {
    if (length < buffer_.size()) buffer_.resize(length);
  }
  // The block's emptied buffer, for a later block to adopt, when nothing is left unwritten in it
  // (else an empty one): its room outlives the block, so the next block writes into pages that
  // are mapped already.
  std::vector<std::uint8_t> take_buffer();
  // Writes the block's bytes into `buffer`'s room when it is larger and nothing is buffered yet;
  // `buffer`'s bytes are dropped.
  void adopt_buffer(std::vector<std::uint8_t> buffer);

  std::uint64_t start() const { return start_; }
  std::uint64_t total() const { return total_; }
  const std::vector<IngestBlockEntry>& entries() const { return entries_; }
  // Syncs done by this block (by `commit_page`).
  std::uint32_t syncs() const { return syncs_; }

 private:
  IngestBlock(std::shared_ptr<IngestBufShared> shared, std::shared_ptr<IngestBufWriterState> state,
              std::unique_lock<std::mutex> lock, std::uint64_t start)
      : lock_(std::move(lock)),
        shared_(std::move(shared)),
        state_(std::move(state)),
        start_(start) {}

  Result<void, IngestBufWriteError> sync();

  std::unique_lock<std::mutex> lock_;  // the writer lock, for the block's life
  std::shared_ptr<IngestBufShared> shared_;
  std::shared_ptr<IngestBufWriterState> state_;
  std::vector<std::uint8_t> buffer_;
  std::vector<IngestBlockEntry> entries_;
  std::size_t reserved_at_ = 0;  // where the last placeholder begins in the buffer
  std::uint64_t total_ = 0;
  std::uint64_t start_ = 0;
  std::uint32_t syncs_ = 0;
  bool partial_done_ = false;  // "IngestBlock::partial_complete"
  bool full_done_ = false;     // "IngestBlock::full_complete"
  bool committed_marker_ = false;
};

// A block through which replication copies a leader's file byte for byte: no entries, no
// markers of its own; readers find its records by scanning.
class DirectIngestBlock {
 public:
  static Result<DirectIngestBlock, IngestBufWriteError> begin(const IngestBufWriter& writer,
                                                              std::uint64_t offset);
  DirectIngestBlock(DirectIngestBlock&&) noexcept = default;
  DirectIngestBlock& operator=(DirectIngestBlock&&) = delete;
  ~DirectIngestBlock();

  // A write that fails leaves the writer poisoned; a later write or the completion then answers
  // the poisoned-writer error (the block publishes nothing).
  Result<void, IngestBufWriteError> write(std::span<const std::uint8_t> bytes);
  Result<IngestBufCommit, IngestBufWriteError> complete();

  std::uint64_t written() const { return written_; }

 private:
  DirectIngestBlock(std::shared_ptr<IngestBufShared> shared,
                    std::shared_ptr<IngestBufWriterState> state, std::unique_lock<std::mutex> lock,
                    std::uint64_t start)
      : lock_(std::move(lock)),
        shared_(std::move(shared)),
        state_(std::move(state)),
        start_(start) {}

  std::unique_lock<std::mutex> lock_;
  std::shared_ptr<IngestBufShared> shared_;
  std::shared_ptr<IngestBufWriterState> state_;
  std::uint64_t written_ = 0;
  std::uint64_t start_ = 0;
  bool done_ = false;  // "DirectIngestBlock"
};

}  // namespace oskel::bytes
