#include "oskel/bytes/persistent/ingest_buf/ingest_buffer.h"

#include <limits>

#include "oskel/std/panic.h"

namespace oskel::bytes {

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
    std::lock_guard cache(read_cache_mu_);
    dropped = std::move(cached_);
  }
  std::lock_guard lock(mu_);
  if (closed_) return {};
  if (active_reads_ != 0 || active_writes_ != 0)
    return fail(IngestBufError::active_operations(path_, active_reads_, active_writes_));
  closed_ = true;
  return {};
}

Result<IngestBuf, IngestBufError> IngestBuf::create(std::filesystem::path path,
                                                    const FileMetaValues& meta,
                                                    const Initializer& initialize) {
  auto shared = std::make_shared<IngestBufShared>(std::move(path));
  auto file = initialize(shared, meta);
  if (!file) {
    std::filesystem::path copy = shared->path();
    return fail(IngestBufError::write(std::move(copy), std::move(file).error()));
  }
  return IngestBuf{std::move(shared), std::move(*file)};
}

}  // namespace oskel::bytes
