/*
 * Appends blocks of timestamped records to an append-only file and publishes them by advancing a
 * shared committed length. A new or reopened file yields a writer; beginning a block takes that
 * writer's lock and holds it until the block is destroyed, so one block at a time touches the end
 * of the file. Record blocks buffer, write, add an end marker, sync and then publish; direct
 * blocks write ready-made bytes at a given offset. The poisoned flag, guarded by the writer lock,
 * is raised before risky I/O and lowered after success, so a failure stops later writes. Where
 * both locks are held, the writer lock is taken before the shared state's lock.
 */
#include "oskel/bytes/persistent/ingest_buf/ingest_buf_writer.h"

#include <array>

#include "oskel/bytes/persistent/ingest_buf/ingest_buf_header.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

using WK = IngestBufWriteError::Kind;

constexpr std::string_view kAlreadyCompleted = "ingest block already committed or aborted";
constexpr std::string_view kClosed = "attempt to read a closed ingest buffer";

// Cuts a file back to `length` and syncs it, ignoring failures.
void cut_back(platform::File& file, std::uint64_t length) {
  auto size = file.size();
  // A file already at or below the length is left alone, since set_length on a shorter file would
  // grow it instead of cutting it. With length 59, a file of 80 bytes is cut and one of 40 is not
  // touched.
  if (!size || *size <= length) return;
  if (!file.set_length(length)) return;
  (void)file.sync();
}

IngestBufWriter new_writer(std::shared_ptr<IngestBufShared> shared, FileWriter file) {
  auto state = std::make_shared<IngestBufWriterState>();
  state->file.set(std::move(file));
  return IngestBufWriter(std::move(shared), std::move(state));
}

}  // namespace

// Takes the writer lock, which a live block holds, so a call from another thread waits until that
// block is destroyed.
bool IngestBufWriter::poisoned() const {
  std::lock_guard lock(state_->writer_mu);
  return state_->poisoned;
}

// ---- Creating and reopening ----

Result<IngestBufWriter, IngestBufWriteError> IngestBufFile::open(
    std::shared_ptr<IngestBufShared> shared) {
  auto file = FileWriter::create_new(shared->path());
  if (!file) return fail(IngestBufWriteError::io(WK::FileCreate, std::move(file).error()));
  return new_writer(std::move(shared), std::move(*file));
}

// Creates the file, writes its header and counts the header as committed, so that the first block
// can begin right after it. With no meta values the header is the identifier alone; otherwise a
// marker and the encoded values follow it.
Result<IngestBufWriter, IngestBufWriteError> IngestBufFile::create_with_meta(
    std::shared_ptr<IngestBufShared> shared, const FileMetaValues& meta) {
  auto opened = open(shared);
  if (!opened) return fail(std::move(opened).error());
  IngestBufWriter writer = std::move(*opened);
  {
    // This lock is released before the writer lock is taken below. Blocks take the writer lock
    // first and this one second, so holding both here in the opposite order could deadlock.
    std::lock_guard lock(shared->mu_);
    if (shared->committed_length_ != 0) return fail(IngestBufWriteError::already_initialized());
  }
  IngestBufWriterState& state = *writer.state();
  std::lock_guard writer_lock(state.writer_mu);
  if (state.poisoned) return fail(IngestBufWriteError::poisoned());
  // Stays set through the early returns below, so a half-written header leaves the writer state
  // unusable; it is cleared once the header length is counted.
  state.poisoned = true;
  FileWriter& file = state.file.get_mut();
  std::uint64_t header_len = 0;
  if (meta.empty()) {
    auto ident = FileIdentifier::read_expect(file.synced_file(), FileIdentifierKind::IngestBuf);
    if (!ident) return fail(IngestBufWriteError::file_init(std::move(ident).error()));
    header_len = IngestBufHeader::kIdentLen;
  } else {
    auto ident =
        FileIdentifier::read_expect(file.synced_file(), FileIdentifierKind::IngestBufWithMeta);
    if (!ident) return fail(IngestBufWriteError::file_init(std::move(ident).error()));
    const std::uint64_t m = meta.encoded_len();
    // Checked before the length is narrowed to 32 bits for the marker.
    if (m > kIngestMaxPayloadLen) panic("ingest buffer meta section is over the maximum length");
    std::array<std::uint8_t, IngestBlockMarker::kMetaHeaderLen> head{};
    IngestBlockMarker::meta(static_cast<std::uint32_t>(m)).write(head);
    if (auto w = file.write_all(head); !w) {
      return fail(IngestBufWriteError::io(WK::Write, std::move(w).error()));
    }
    std::vector<std::uint8_t> records;
    meta.write_to(records);
    if (auto w = file.write_all(records); !w) {
      return fail(IngestBufWriteError::io(WK::WriteMeta, std::move(w).error()));
    }
    // The header is flushed before its length is published, so the committed length does not cover
    // meta bytes whose flush failed.
    if (auto f = file.flush_reporting_path(); !f) {
      return fail(IngestBufWriteError::io(WK::FlushMeta, std::move(f).error()));
    }
    // Uses m rather than the size of the records vector, so encoded_len must agree with what
    // write_to produces. For m = 40 the first block starts at kMetaAt + kMetaHeaderLen + 40.
    header_len = IngestBufHeader::kMetaAt + IngestBlockMarker::kMetaHeaderLen + m;
  }
  {
    std::lock_guard lock(shared->mu_);
    shared->committed_length_ += header_len;
  }
  state.poisoned = false;
  return writer;
}

// Opens an existing file for appending. It checks the identifier, drops bytes past the known
// committed length and places the file position where the next block belongs.
Result<IngestBufWriter, IngestBufWriteError> IngestBufFile::reopen(
    std::shared_ptr<IngestBufShared> shared) {
  auto file = FileWriter::open_existing(shared->path());
  if (!file) return fail(IngestBufWriteError::io(WK::FileOpen, std::move(file).error()));
  // The size is taken before the identifier step, so 0 here means that the file was empty when it
  // was opened.
  auto size = file->file().size();
  if (!size) {
    return fail(IngestBufWriteError::io(WK::FileOpen, IoErrorPath(shared->path(), size.error())));
  }
  // Comes before the truncation below, so a file that fails the identifier check is refused
  // without being cut.
  auto ident = FileIdentifier::read_expect(file->synced_file(), IngestBufHeader::kCurrentKind,
                                           IngestBufHeader::kOlderKinds);
  if (!ident) return fail(IngestBufWriteError::file_init(std::move(ident).error()));
  std::uint64_t end = *size;
  {
    std::lock_guard lock(shared->mu_);
    // A committed length below 8 gives no usable end, so the file's own size is kept. With a size
    // of 80, a committed length of 59 gives end = 59, while a committed length of 0 leaves end =
    // 80.
    if (shared->committed_length_ >= 8 && shared->committed_length_ < end) {
      end = shared->committed_length_;
    }
  }
  if (end < *size) {
    // What lies past the committed length was never committed (a block a crash left without its
    // marker, or pages a power cut left torn): it goes before the first new block, which would
    // otherwise follow bytes that no scan can pass.
    if (auto t = file->file().set_length(end); !t) {
      return fail(IngestBufWriteError::io(WK::Rollback, IoErrorPath(shared->path(), t.error())));
    }
    // The cut is synced before a new block can be written, so that a crash does not bring the
    // dropped tail back beneath newer data.
    if (auto t = file->file().sync(); !t) {
      return fail(IngestBufWriteError::io(WK::Sync, IoErrorPath(shared->path(), t.error())));
    }
  }
  // The end is 0 just for an empty file, because a committed length replaces it when it is at
  // least 8. Such a file gets position 8 and its committed length grows by 8; for end = 59 the
  // position is 59 and the length is unchanged.
  const std::uint64_t added = end == 0 ? 8 : 0;
  // Blocks follow the committed end: every write of the writer lands at the end of the file.
  if (auto s = file->file().seek(end + added); !s) {
    return fail(IngestBufWriteError::io(WK::FileOpen, IoErrorPath(shared->path(), s.error())));
  }
  {
    std::lock_guard lock(shared->mu_);
    shared->committed_length_ += added;
  }
  return new_writer(std::move(shared), std::move(*file));
}

// Wraps a file that is already written, with no identifier check, seek or change to the committed
// length. The shared state passed in must therefore already describe the file's contents.
IngestBufWriter IngestBufFile::adopt(std::shared_ptr<IngestBufShared> shared,
                                     platform::File written) {
  // Copied out first, because shared is moved in the same call that needs the path.
  std::filesystem::path path = shared->path();
  return new_writer(std::move(shared), FileWriter(std::move(path), SyncedFile(std::move(written))));
}

// ---- Write blocks ----

Result<IngestBlock, IngestBufWriteError> IngestBlock::begin(const IngestBufWriter& writer) {
  std::unique_lock writer_lock(writer.state()->writer_mu);
  if (writer.state()->poisoned) return fail(IngestBufWriteError::poisoned());
  IngestBufShared& shared = *writer.shared();
  std::uint64_t start;
  {
    std::lock_guard lock(shared.mu_);
    if (shared.closed_) panic(std::string(kClosed));
    start = shared.committed_length_;
    // Tested before the write is counted: an error return creates no block, so no destructor would
    // take the count back.
    if (start < 8) return fail(IngestBufWriteError::uninitialized());
    ++shared.active_writes_;
  }
  StoreMetrics::get().ingest_buf_write_begin.add();
  return IngestBlock(writer.shared(), writer.state(), std::move(writer_lock), start);
}

// Ends the block's hold on the writer. A block dropped before both completion steps ran poisons
// the writer, since its records may already be in the file without an end marker.
IngestBlock::~IngestBlock() {
  if (!shared_) return;  // moved from
  const bool finished = partial_done_ && full_done_;
  partial_done_ = full_done_ = true;
  if (!finished) state_->poisoned = true;
  {
    std::lock_guard lock(shared_->mu_);
    if (shared_->active_writes_ > 0) --shared_->active_writes_;
  }
  buffer_.clear();
  // Released last, so the poisoned flag is set and the write count lowered before the next block
  // can begin.
  if (lock_.owns_lock()) lock_.unlock();
}

// Appends a zeroed placeholder for a record header and returns the buffer. The caller appends the
// payload to it and then calls add, which fills the placeholder in. The position is remembered so
// that a refused record can be cut off again.
std::vector<std::uint8_t>& IngestBlock::reserve_header() {
  reserved_at_ = buffer_.size();
  buffer_.resize(buffer_.size() + IngestBlockMarker::kRecordHeaderLen, 0);
  return buffer_;
}

// Hands out the buffer's allocation for reuse. When unwritten bytes are pending, the caller gets
// an empty vector and the block keeps its data.
std::vector<std::uint8_t> IngestBlock::take_buffer() {
  if (!buffer_.empty()) return {};
  std::vector<std::uint8_t> taken = std::move(buffer_);
  buffer_ = {};
  reserved_at_ = 0;
  return taken;
}

// Accepts a spare allocation if nothing is pending and it is larger than the current one. Clearing
// keeps the capacity, so a vector of capacity 4096 replaces one of 1024 without its old contents.
void IngestBlock::adopt_buffer(std::vector<std::uint8_t> buffer) {
  if (!buffer_.empty() || buffer.capacity() <= buffer_.capacity()) return;
  buffer.clear();
  buffer_.swap(buffer);
}

Result<void, IngestBufWriteError> IngestBlock::check_payload_len(std::uint64_t payload_len) {
  if (payload_len > kIngestMaxPayloadLen) {
    return fail(IngestBufWriteError::oversize_event(payload_len, kIngestMaxPayloadLen));
  }
  return {};
}

// Completes the record at the end of the buffer by writing its header and noting where its payload
// will lie in the file. An oversize payload is removed from the buffer and reported without
// poisoning the writer, so the block can go on.
Result<void, IngestBufWriteError> IngestBlock::add(std::uint64_t ts_low, std::uint64_t ts_high,
                                                   std::uint64_t payload_len) {
  // This sum can wrap for an enormous length, but the length check returns before the result is
  // used.
  const std::uint64_t framed = payload_len + IngestBlockMarker::kRecordHeaderLen;
  if (auto ok = check_payload_len(payload_len); !ok) {
    // The refused record (its placeholder and whatever payload follows it) leaves the block.
    if (reserved_at_ <= buffer_.size()) buffer_.resize(reserved_at_);
    return ok;
  }
  if (buffer_.size() < framed) panic("index out of bounds");
  // Joins the two halves into 128 bits: ts_high = 1 and ts_low = 5 give 2^64 + 5.
  const u128 ts = (static_cast<u128>(ts_high) << 64) | ts_low;
  // Counts back from the end of the buffer, so nothing may be appended between the payload and
  // this call. With a 100-byte payload the header starts kRecordHeaderLen + 100 bytes before the
  // end.
  const std::size_t at = buffer_.size() - static_cast<std::size_t>(framed);
  IngestBlockMarker::record(ts, static_cast<std::uint32_t>(payload_len))
      .write(std::span(buffer_).subspan(at, IngestBlockMarker::kRecordHeaderLen));
  // A file offset, not a buffer offset: total_ counts the framed bytes added so far, flushed or
  // not. For start_ = 8, total_ = 0 and a 100-byte payload, the range runs from 8 +
  // kRecordHeaderLen to 108 + kRecordHeaderLen.
  const std::uint64_t payload_start = start_ + total_ + IngestBlockMarker::kRecordHeaderLen;
  entries_.push_back(IngestBlockEntry{ts, payload_start, payload_start + payload_len});
  total_ += framed;
  StoreMetrics::get().ingest_buf_write_add.add();
  return {};
}

Result<void, IngestBufWriteError> IngestBlock::write_record(std::span<const std::uint8_t> payload,
                                                            u128 timestamp) {
  // Earlier buffered records go out first, so the buffer then holds this record alone and a
  // refusal in add leaves it empty.
  OSKEL_TRY(flush());
  std::vector<std::uint8_t>& buf = reserve_header();
  buf.insert(buf.end(), payload.begin(), payload.end());
  OSKEL_TRY(add(static_cast<std::uint64_t>(timestamp), static_cast<std::uint64_t>(timestamp >> 64),
                payload.size()));
  return flush();
}

// Writes the buffered bytes and empties the buffer. An empty buffer succeeds at once, even on a
// poisoned or completed block, so callers that need those checks make them themselves.
Result<void, IngestBufWriteError> IngestBlock::flush() {
  if (buffer_.empty()) return {};
  if (partial_done_) panic(std::string(kAlreadyCompleted));
  if (state_->poisoned) return fail(IngestBufWriteError::poisoned());
  // Set before the write and left set if it fails, because part of the buffer may have reached the
  // file and its end is then unknown.
  state_->poisoned = true;
  if (auto w = state_->file.get_mut().write_all(buffer_); !w) {
    return fail(IngestBufWriteError::io(WK::Write, std::move(w).error()));
  }
  buffer_.clear();
  reserved_at_ = 0;
  state_->poisoned = false;
  return {};
}

Result<void, IngestBufWriteError> IngestBlock::sync() {
  FileWriter& file = state_->file.get_mut();
  // Skips the flush when nothing is waiting; syncs_ counts attempts, including failing ones.
  if (file.unsynced() == 0) return {};
  ++syncs_;
  if (auto f = file.flush_reporting_path(); !f) {
    return fail(IngestBufWriteError::io(WK::Sync, std::move(f).error()));
  }
  return {};
}

// First half of a completion: flushes the records, writes the end marker and syncs, without
// publishing anything. The second half, commit, then makes the new length visible to readers.
Result<void, IngestBufWriteError> IngestBlock::commit_page(IngestBlockMarker end) {
  if (!end.is_end()) panic("an ingest block ends with a commit or an abort marker");
  auto complete = [&]() -> Result<void, IngestBufWriteError> {
    OSKEL_TRY(flush());
    // The flush above catches a repeated completion when bytes are buffered; this check catches it
    // when the buffer is empty.
    if (partial_done_) panic(std::string(kAlreadyCompleted));
    partial_done_ = true;
    if (state_->poisoned) return fail(IngestBufWriteError::poisoned());
    // A block without records writes no marker, so the file does not change.
    if (total_ == 0) return {};
    state_->poisoned = true;
    // A block that starts within the first 4096 bytes syncs what precedes its marker when 4096
    // divided by its start and by its end differ.
    const std::uint64_t s = start_;
    const std::uint64_t e = start_ + total_;
    if (syncs_before_marker(s, e)) OSKEL_TRY(sync());
    std::array<std::uint8_t, 1> marker{};
    end.write(marker);
    if (auto w = state_->file.get_mut().write_all(marker); !w) {
      return fail(IngestBufWriteError::io(WK::Write, std::move(w).error()));
    }
    // The marker byte belongs to the committed range: 50 framed bytes give total_ = 51, and the
    // next block starts 51 bytes after this one.
    total_ += 1;
    OSKEL_TRY(sync());
    committed_marker_ = end.kind() == IngestBlockMarker::Kind::Commit;
    state_->poisoned = false;
    return {};
  };
  auto done = complete();
  // A failed completion may have left the block's records in the file, and even its end marker
  // when only the sync after it failed: a commit marker that a restart finds would make the
  // records of a commit reported as failed visible. The block holds the writer lock and the
  // file had its committed length when the block began, so cutting the file back there removes
  // this block's bytes and nothing else. The writer stays poisoned. Best effort: when the cut
  // fails the file stays as it is (an unfinished block at its end is not part of the buffer).
  if (!done) cut_back(state_->file.get_mut().file(), start_);
  return done;
}

Result<void, IngestBufWriteError> IngestBlock::commit_page(std::uint8_t completion_kind) {
  const auto marker = IngestBlockMarker::for_completion_kind(completion_kind);
  if (!marker) panic("unknown ingest block completion kind " + std::to_string(completion_kind));
  return commit_page(*marker);
}

// Second half of a completion, run after commit_page has put the bytes and marker in the file. It
// advances the committed length and passes the record positions to the pending index, both under
// the shared lock.
Result<IngestBufCommit, IngestBufWriteError> IngestBlock::commit() {
  if (full_done_) panic(std::string(kAlreadyCompleted));
  full_done_ = true;
  // A completion that failed left the writer poisoned: the block publishes nothing.
  if (state_->poisoned) return fail(IngestBufWriteError::poisoned());
  if (total_ == 0) return IngestBufCommit(start_);
  std::lock_guard lock(shared_->mu_);
  const std::uint64_t old = shared_->committed_length_;
  // With an old length of 8 and 51 bytes in the block, the new length is 59, which is where the
  // next block starts.
  shared_->committed_length_ = old + total_;
  // An aborted block advances the length too, as its bytes stay in the file, but it is not counted
  // as committed.
  if (committed_marker_) ++shared_->committed_blocks_;
  if (shared_->committed_records_) *shared_->committed_records_ += entries_.size();
  std::vector<IngestBlockEntry> entries = std::move(entries_);
  entries_.clear();
  shared_->add_pending_locked(std::move(entries), old, old + total_);
  return IngestBufCommit(shared_->committed_length_);
}

Result<IngestBufCommit, IngestBufWriteError> IngestBlock::commit_all() {
  StoreMetrics::get().ingest_buf_write_commit.add();
  OSKEL_TRY(commit_page(IngestBlockMarker::commit()));
  return commit();
}

// Drops the entries first, then completes like a commit but with an abort marker.
Result<IngestBufCommit, IngestBufWriteError> IngestBlock::abort() {
  StoreMetrics::get().ingest_buf_write_abort.add();
  discard_entries();
  OSKEL_TRY(commit_page(IngestBlockMarker::abort()));
  return commit();
}

// ---- Direct blocks ----

Result<DirectIngestBlock, IngestBufWriteError> DirectIngestBlock::begin(
    const IngestBufWriter& writer, std::uint64_t offset) {
  std::unique_lock writer_lock(writer.state()->writer_mu);
  if (writer.state()->poisoned) return fail(IngestBufWriteError::poisoned());
  IngestBufShared& shared = *writer.shared();
  {
    std::lock_guard lock(shared.mu_);
    if (shared.closed_) panic(std::string(kClosed));
    // The caller's offset must match the end exactly. If 59 bytes are committed, offset 40 is
    // refused with an error that carries 59.
    if (offset != shared.committed_length_) {
      return fail(IngestBufWriteError::invalid_direct_offset(shared.committed_length_));
    }
    ++shared.active_writes_;
  }
  StoreMetrics::get().ingest_buf_write_direct_begin.add();
  return DirectIngestBlock(writer.shared(), writer.state(), std::move(writer_lock), offset);
}

DirectIngestBlock::~DirectIngestBlock() {
  if (!shared_) return;
  if (!done_) state_->poisoned = true;
  done_ = true;
  {
    std::lock_guard lock(shared_->mu_);
    if (shared_->active_writes_ > 0) --shared_->active_writes_;
  }
  if (lock_.owns_lock()) lock_.unlock();
}

// Writes straight to the file without framing or markers; the bytes stay unpublished until
// complete runs.
Result<void, IngestBufWriteError> DirectIngestBlock::write(std::span<const std::uint8_t> bytes) {
  if (done_) panic(std::string(kAlreadyCompleted));
  // An earlier write of the block failed (or another block left the writer poisoned).
  if (state_->poisoned) return fail(IngestBufWriteError::poisoned());
  state_->poisoned = true;
  if (auto w = state_->file.get_mut().write_all(bytes); !w) {
    return fail(IngestBufWriteError::io(WK::Write, std::move(w).error()));
  }
  state_->poisoned = false;
  written_ += bytes.size();
  return {};
}

// Flushes what was written and then publishes it by advancing the committed length. Without
// written bytes it returns the start offset and changes nothing.
Result<IngestBufCommit, IngestBufWriteError> DirectIngestBlock::complete() {
  if (done_) panic(std::string(kAlreadyCompleted));
  done_ = true;
  if (state_->poisoned) return fail(IngestBufWriteError::poisoned());
  if (written_ == 0) return IngestBufCommit(start_);
  // Left set if the flush fails, which also keeps the length from advancing over bytes that may
  // not be on disk.
  state_->poisoned = true;
  if (auto f = state_->file.get_mut().flush_reporting_path(); !f) {
    return fail(IngestBufWriteError::io(WK::Flush, std::move(f).error()));
  }
  std::lock_guard lock(shared_->mu_);
  shared_->committed_length_ += written_;
  // The records of a direct block are not counted.
  shared_->committed_records_.reset();
  state_->poisoned = false;
  StoreMetrics::get().ingest_buf_write_direct_complete.add();
  return IngestBufCommit(shared_->committed_length_);
}

// ---- The buffer handle ----

IngestBufWriter* IngestBuf::writer() const { return dynamic_cast<IngestBufWriter*>(file.get()); }

Result<IngestBuf, IngestBufError> IngestBuf::create(std::filesystem::path path,
                                                    const FileMetaValues& meta) {
  return create(std::move(path), meta,
                [](std::shared_ptr<IngestBufShared> shared,
                   const FileMetaValues& m) -> Result<std::unique_ptr<IngestBufFilePart>> {
                  auto w = IngestBufFile::create_with_meta(std::move(shared), m);
                  if (!w) return fail(w.error().to_error());
                  return std::make_unique<IngestBufWriter>(std::move(*w));
                });
}

// Begins a record block, and panics if the handle has no writer. The error is wrapped with the
// buffer's path.
Result<IngestBlock, IngestBufError> IngestBuf::begin_write() const {
  const IngestBufWriter* w = writer();
  if (w == nullptr) panic("attempt to write to read-only ingest buffer");
  auto block = IngestBlock::begin(*w);
  if (!block) return fail(IngestBufError::write(shared->path(), block.error().to_error()));
  return std::move(*block);
}

Result<DirectIngestBlock, IngestBufError> IngestBuf::begin_direct_write(
    std::uint64_t offset) const {
  const IngestBufWriter* w = writer();
  if (w == nullptr) panic("attempt to write to read-only ingest buffer");
  auto block = DirectIngestBlock::begin(*w, offset);
  if (!block) return fail(IngestBufError::write(shared->path(), block.error().to_error()));
  return std::move(*block);
}

}  // namespace oskel::bytes
