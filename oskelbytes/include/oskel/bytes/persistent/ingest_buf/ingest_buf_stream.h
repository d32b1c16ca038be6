#pragma once

// Reading an ingest buffer file as a stream of bytes, from just after its file identifier: the
// store reads a buffer this way when it opens one for reading, and a replication follower when
// it applies a buffer it received. What follows the identifier is the caller's to read.
//
// Opening a stream changes no file: the file is opened for reading only, and a file too short to
// hold an identifier (an empty one included) is refused with the identifier error, never
// initialised. The streams of one file share a state with the path and the count of bytes
// consumed so far, which each open raises by the identifier's length under the state's lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {

class IngestBufStreamState {
 public:
  explicit IngestBufStreamState(std::filesystem::path path) : path_(std::move(path)) {}
  IngestBufStreamState(const IngestBufStreamState&) = delete;
  IngestBufStreamState& operator=(const IngestBufStreamState&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t consumed() const {
    std::lock_guard lock(mu_);
    return consumed_;
  }
  void add_consumed(std::uint64_t n) {
    std::lock_guard lock(mu_);
    consumed_ += n;
  }

 private:
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::uint64_t consumed_ = 0;
};

class IngestBufStream {
 public:
  IngestBufStream(platform::File file, std::filesystem::path path, std::uint64_t position)
      : file_(std::move(file)), path_(std::move(path)), position_(position) {}

  // Reads up to `buf.size()` bytes at the stream's position; 0 at the end of the file.
  Result<std::size_t> read(std::span<std::byte> buf) {
    auto n = file_.read_at(buf, position_);
    if (n) position_ += *n;
    return n;
  }

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t position() const { return position_; }

 private:
  platform::File file_;
  std::filesystem::path path_;
  std::uint64_t position_;
};

// The state and a stream positioned after the identifier, or the open error (with the operating
// system's cause) or the identifier error; a failure releases the state reference it was given
// and leaves the state's count unchanged.
Result<std::pair<std::shared_ptr<IngestBufStreamState>, IngestBufStream>> open_ingest_buf_stream(
    std::shared_ptr<IngestBufStreamState> state);

}  // namespace oskel::bytes
