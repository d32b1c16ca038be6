#pragma once

// The shared state of one ingest buffer and the creation of a new buffer.
//
// `IngestBufShared` is the part every user of a buffer shares: the file's path, the counts of
// active reads and writes, the closed flag, and how many blocks the file holds that were
// committed as data. The counts and the flag change under the state's lock. Once closed
// (`make_read_only`), a buffer begins no new read or write, so what it holds can no longer grow.
//
// The buffer's file part (its writer, owned by the event stream storage) is produced by an
// initialiser that opens or creates the file, establishes its identifier and writes its
// beginning; `IngestBuf::create` runs it and reports any failure with the new file's path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "oskel/bytes/persistent/ingest_buffer_error.h"
#include "oskel/bytes/persistent/meta_record.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// Completion kinds of an ingest block's page.
inline constexpr std::uint8_t kIngestBlockCommitted = 2;
inline constexpr std::uint8_t kIngestBlockAborted = 3;

class IngestBufShared {
 public:
  // A new buffer has no committed blocks; a buffer opened over an existing file passes the
  // number of committed data blocks its scan found.
  explicit IngestBufShared(std::filesystem::path path, std::uint64_t committed_blocks = 0)
      : path_(std::move(path)), committed_blocks_(committed_blocks) {}
  IngestBufShared(const IngestBufShared&) = delete;
  IngestBufShared& operator=(const IngestBufShared&) = delete;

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

  bool closed() const;
  // Closes the buffer: fails with ActiveOperations while reads or writes are active; closing a
  // closed buffer succeeds without change.
  Result<void, IngestBufError> make_read_only();

 private:
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::uint16_t active_reads_ = 0;
  std::uint16_t active_writes_ = 0;
  std::uint64_t committed_blocks_;
  bool closed_ = false;
};

// The file part of a buffer: what the initialiser hands back (the buffer's writer).
class IngestBufFilePart {
 public:
  virtual ~IngestBufFilePart() = default;
};

struct IngestBuf {
  std::shared_ptr<IngestBufShared> shared;
  std::unique_ptr<IngestBufFilePart> file;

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
};

}  // namespace oskel::bytes
