/*
 * Keeps the in-memory state that readers and writers of an ingest buffer share: committed counts,
 * active operations, the closed flag and an index of recently committed blocks. One mutex guards
 * these, and the cached read state has its own. The pending indexes of the process's buffers draw
 * on a common memory budget, and an index that no longer fits is dropped. Closing succeeds once no
 * read or write is active, and later attempts to begin one panic.
 */
#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include "oskel/std/panic.h"

namespace oskel::bytes {

namespace {

// Total bytes charged for pending indexes across buffers. Relaxed ordering is enough because the
// counter guards no other data.
std::atomic<std::uint64_t> g_pending_index_bytes{0};

std::uint64_t capacity_bytes(std::size_t entries) { return entries * sizeof(IngestBlockEntry); }

// Charges the bytes if they fit in the budget. A failed exchange reloads held, so the limit is
// tested again against the current total; the min keeps the subtraction from wrapping below zero.
bool reserve_pending_bytes(std::uint64_t bytes) {
  std::uint64_t held = g_pending_index_bytes.load(std::memory_order_relaxed);
  do {
    if (bytes > kPendingIndexBudget - std::min(held, kPendingIndexBudget)) return false;
  } while (
      !g_pending_index_bytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void release_pending_bytes(std::uint64_t bytes) {
  g_pending_index_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t pending_index_bytes() {
  return g_pending_index_bytes.load(std::memory_order_relaxed);
}

// Returns what a pending index still holds, so that the budget does not shrink with the buffer's
// destruction.
IngestBufShared::~IngestBufShared() { release_pending_bytes(pending_bytes_); }

// Adds a block's entries to the pending index, with mu_ held by the caller. Ranges must join up:
// an index that ends at 59 accepts a block that starts at 59 and panics on another start.
void IngestBufShared::add_pending_locked(std::vector<IngestBlockEntry> entries, std::uint64_t start,
                                         std::uint64_t end) {
  if (pending_ && pending_->end != start) {
    panic("attempt to append non-contiguous ranges: " + std::to_string(pending_->end) +
          " != " + std::to_string(start));
  }
  // The capacity the index will have: the block's own vector for a new index, else the
  // current one grown geometrically when the entries do not fit.
  std::size_t capacity = entries.capacity();
  if (pending_) {
    const std::size_t needed = pending_->entries.size() + entries.size();
    capacity = pending_->entries.capacity();
    // With 5 entries in a capacity of 6, adding 3 needs 8, and doubling gives max(8, 12) = 12.
    if (needed > capacity) capacity = std::max(needed, capacity * 2);
  }
  const std::uint64_t wanted = capacity_bytes(capacity);
  // Charges the growth alone, since pending_bytes_ is already counted in the total.
  if (wanted > pending_bytes_ && !reserve_pending_bytes(wanted - pending_bytes_)) {
    // Over the budget: nothing indexes this buffer's recent blocks any more; its next reader
    // scans from where its read state ends (or the whole file) instead.
    (void)take_pending_locked();
    return;
  }
  pending_bytes_ = std::max(wanted, pending_bytes_);
  if (!pending_) {
    pending_ = IngestBufIndex{std::move(entries), start, end};
    return;
  }
  // Uses the capacity just charged, so the insert below fits without another reallocation.
  pending_->entries.reserve(capacity);
  pending_->end = end;
  pending_->entries.insert(pending_->entries.end(), entries.begin(), entries.end());
}

// Moves the index out and returns its bytes to the budget; mu_ must be held.
std::optional<IngestBufIndex> IngestBufShared::take_pending_locked() {
  std::optional<IngestBufIndex> taken = std::move(pending_);
  // A moved-from optional still has a value, so it is reset explicitly to read as no index.
  pending_.reset();
  release_pending_bytes(std::exchange(pending_bytes_, 0));
  return taken;
}

void IngestBufShared::begin_read() {
  std::lock_guard lock(mu_);
  if (closed_) panic("attempt to read a closed ingest buffer");
  if (active_reads_ == std::numeric_limits<std::uint16_t>::max())
    panic("too many active reads of an ingest buffer");
  ++active_reads_;
}

void IngestBufShared::end_read() {
  std::lock_guard lock(mu_);
  if (active_reads_ == 0) panic("attempt to release an ingest buffer read that is not held");
  --active_reads_;
}

void IngestBufShared::begin_write() {
  std::lock_guard lock(mu_);
  if (closed_) panic("attempt to read a closed ingest buffer");
  if (active_writes_ == std::numeric_limits<std::uint16_t>::max())
    panic("too many active writes of an ingest buffer");
  ++active_writes_;
}

void IngestBufShared::end_write() {
  std::lock_guard lock(mu_);
  if (active_writes_ == 0) panic("attempt to release an ingest buffer write that is not held");
  --active_writes_;
}

std::uint16_t IngestBufShared::active_reads() const {
  std::lock_guard lock(mu_);
  return active_reads_;
}

std::uint16_t IngestBufShared::active_writes() const {
  std::lock_guard lock(mu_);
  return active_writes_;
}

void IngestBufShared::note_committed_block() {
  std::lock_guard lock(mu_);
  ++committed_blocks_;
}

std::uint64_t IngestBufShared::committed_blocks() const {
  std::lock_guard lock(mu_);
  return committed_blocks_;
}

std::uint64_t IngestBufShared::committed_length() const {
  std::lock_guard lock(mu_);
  return committed_length_;
}

bool IngestBufShared::has_pending_index() const {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

bool IngestBufShared::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<void, IngestBufError> IngestBufShared::make_read_only() {
  {
    // Dropped first and alone: a failed close leaves a state the next reader rebuilds.
    std::shared_ptr<const IngestBufReadState> dropped;
    // Locked after dropped is declared, so the lock is released before the old read state is
    // destroyed.
    std::lock_guard cache(read_cache_mu_);
    dropped = std::move(cached_);
  }
  std::lock_guard lock(mu_);
  // Closing twice succeeds. With one active read the call fails instead and the buffer stays open.
  if (closed_) return {};
  if (active_reads_ != 0 || active_writes_ != 0)
    return fail(IngestBufError::active_operations(path_, active_reads_, active_writes_));
  closed_ = true;
  // No reader begins on a closed buffer: its pending index has nobody left to serve.
  (void)take_pending_locked();
  return {};
}

// Builds the shared state at zero and lets the initializer create the file part. The initializer
// gets its own shared pointer, so the path is still at hand for the error.
Result<IngestBuf, IngestBufError> IngestBuf::create(std::filesystem::path path,
                                                    const FileMetaValues& meta,
                                                    const Initializer& initialize) {
  auto shared = std::make_shared<IngestBufShared>(std::move(path), 0, 0, 0);
  auto file = initialize(shared, meta);
  if (!file) {
    std::filesystem::path copy = shared->path();
    return fail(IngestBufError::write(std::move(copy), std::move(file).error()));
  }
  return IngestBuf{std::move(shared), std::move(*file)};
}

}  // namespace oskel::bytes
