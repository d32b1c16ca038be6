#pragma once

// Positioned file writing with a count of unsynced bytes, and the guard of a file its owner may
// have to remove. Failures that name the file are the shared `IoErrorPath` (platform/io_error.h).
//
// A `FileWriter` has no user-space buffer: each write goes to the operating system at once and
// adds to the unsynced count; a flush syncs only when that count is not zero. A
// `BufferedFileWriter` puts a fixed-capacity buffer in front of one, for builders that write a
// file front to back in many small pieces.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/std/platform/io_error.h"
#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {

// An open file written through the writer, and the bytes written since its last successful sync.
class SyncedFile {
 public:
  explicit SyncedFile(platform::File file) : file_(std::move(file)) {}
  SyncedFile(SyncedFile&&) noexcept = default;
  SyncedFile& operator=(SyncedFile&&) noexcept = default;

  platform::File& file() { return file_; }
  const platform::File& file() const { return file_; }
  std::uint64_t unsynced() const { return unsynced_; }
  void add_unsynced(std::uint64_t n) { unsynced_ += n; }

  // One read at the current position (up to `buf.size()` bytes); the count read.
  Result<std::size_t> read(std::span<std::uint8_t> buf);
  // Writes all of `data` at the current position, counting the bytes as unsynced.
  Result<void> write_all(std::span<const std::uint8_t> data);
  // Syncs to stable storage when bytes are unsynced; on success the count becomes 0, on failure
  // it is kept so the sync can be retried.
  Result<void> flush();

 private:
  platform::File file_;
  std::uint64_t unsynced_ = 0;
};

class FileWriter {
 public:
  FileWriter(std::filesystem::path path, SyncedFile file)
      : path_(std::move(path)), file_(std::move(file)) {}

  // Creates a new file (fails when it exists) / opens an existing file for writing at its start /
  // opens for writing, creating when missing. The failure names the path.
  static Result<FileWriter, IoErrorPath> create_new(const std::filesystem::path& path);
  static Result<FileWriter, IoErrorPath> open_existing(const std::filesystem::path& path);
  static Result<FileWriter, IoErrorPath> open_or_create(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  SyncedFile& synced_file() { return file_; }
  platform::File& file() { return file_.file(); }
  std::uint64_t unsynced() const { return file_.unsynced(); }

  // Writes the whole slice at the current position.
  Result<void, IoErrorPath> write_all(std::span<const std::uint8_t> data);
  Result<void, IoErrorPath> write_all(std::string_view data) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  // The byte-sink form for generic encoders: the same loop, the count written (always the whole
  // slice) or the plain I/O error converted from the path-carrying one.
  Result<std::size_t> write(std::span<const std::uint8_t> data);

  // Syncs when bytes are unsynced: plain I/O error / error naming the path.
  Result<void> flush();
  Result<void, IoErrorPath> flush_reporting_path();

 private:
  std::filesystem::path path_;
  SyncedFile file_;
};

// A buffer of fixed capacity in front of a `FileWriter`. Bytes that fit in the free space are
// copied; otherwise the buffer is written out first, and the bytes are then copied when shorter
// than the capacity or written straight to the file when not. Buffered bytes reach the file only
// when the buffer is written out, so a write error surfaces at the `append` that empties the
// buffer or, at the latest, at `write_out` / `flush_reporting_path`; the owner must call one of
// them before it syncs, seeks or closes the file. Dropping the writer discards what is buffered.
class BufferedFileWriter {
 public:
  BufferedFileWriter(FileWriter writer, std::size_t capacity);

  FileWriter& writer() { return writer_; }
  const FileWriter& writer() const { return writer_; }
  std::size_t capacity() const { return capacity_; }
  // The bytes held in the buffer, not yet handed to the file.
  std::size_t buffered() const { return buf_.size(); }

  Result<void, IoErrorPath> append(std::span<const std::uint8_t> bytes);
  // Appends `n` bytes for the caller to fill in place, writing out the buffer first when they do
  // not fit behind it; nullptr (and nothing appended) when `n` exceeds the capacity. What the
  // caller leaves unfilled is zero.
  Result<std::uint8_t*, IoErrorPath> append_in_place(std::size_t n);
  // Hands the buffered bytes to the file (no sync). The buffer is empty afterwards even when the
  // write fails: the file then holds an unknown part of them, and its owner gives it up.
  Result<void, IoErrorPath> write_out();
  // Writes out, then syncs the file when bytes are unsynced.
  Result<void, IoErrorPath> flush_reporting_path();

 private:
  FileWriter writer_;
  std::vector<std::uint8_t> buf_;
  std::size_t capacity_;
};

// A file that its owner may have to throw away (a partly written file, or one replaced by a newer
// one). `remove_file_once` runs at most once and never reports a failure.
class FileDiscardGuard {
 public:
  FileDiscardGuard() = default;
  explicit FileDiscardGuard(std::filesystem::path path) : path_(std::move(path)) {}

  void set(std::filesystem::path path) { path_ = std::move(path); }
  bool done() const { return done_; }
  // Stops the program with "reading uninitialized cell" when no path was set.
  const std::filesystem::path& path() const;

  // If not yet done: marks done; if the path still names a file, deletes it (a failure is
  // dropped).
  void remove_file_once();

 private:
  std::optional<std::filesystem::path> path_;
  bool done_ = false;
};

}  // namespace oskel::bytes
