#pragma once

// A front-to-back view of a file through one reused buffer, for walks that look at a few bytes
// of each step (a frame's head, a record's head, a marker) and skip the rest. The walk asks for
// the bytes at an offset; the window answers them from its buffer, reading on from there with
// `pread` when they lie beyond it. Read into a buffer of cache size, the file's bytes arrive
// warm, and nothing is mapped or unmapped: a mapping of the same file pays a page fault for each
// few pages and the walk's first touch of every line.
//
// A failed or short read (the file shrank under the walk) does not stop the walk: it is recorded
// and every later request for bytes not held answers zeros, so the walk ends at a defect of its
// own soon after; the caller then looks at `failed()` and discards what the walk concluded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "oskel/std/error.h"
#include "oskel/std/platform/file.h"

namespace oskel::bytes {

class FileWindow {
 public:
  // The most bytes one request may ask for.
  static constexpr std::size_t kMaxRequest = 64;
  // Fits a core's second-level cache beside the walk's own data.
  static constexpr std::size_t kDefaultCapacity = 256 * 1024;

  // `capacity` is clamped to at least kMaxRequest.
  explicit FileWindow(std::size_t capacity = kDefaultCapacity);

  // Points the window at the first `length` bytes of `file` (which it does not own), keeping the
  // buffer; forgets the previous file and its failure.
  void reset(const platform::File& file, std::uint64_t length);
  // Forgets the file (before it is closed); the buffer stays for the next one.
  void clear() { reset_state(nullptr, 0); }

  std::uint64_t length() const { return length_; }

  // The `n` bytes at `offset` (n at most kMaxRequest, offset + n at most length()), valid until
  // the next request.
  const std::uint8_t* at(std::uint64_t offset, std::size_t n) {
    if (offset >= start_ && offset + n <= end_) [[likely]]
      return buffer_.get() + (offset - start_);
    return refill(offset, n);
  }
  std::uint8_t byte_at(std::uint64_t offset) { return *at(offset, 1); }

  // The bytes held now: file offsets [held_start(), held_end()) at held_data(). A walk may keep
  // these in registers and ask `at` only for bytes outside them.
  std::uint64_t held_start() const { return start_; }
  std::uint64_t held_end() const { return end_; }
  const std::uint8_t* held_data() const { return buffer_.get(); }

  // Whether a read failed or ended before length(); the error, when there was one (a short read
  // has none).
  bool failed() const { return failed_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  const std::uint8_t* refill(std::uint64_t offset, std::size_t n);
  void reset_state(const platform::File* file, std::uint64_t length);

  // Allocated without being cleared: every byte answered was read first.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  const platform::File* file_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t start_ = 0;  // file offset of buffer_[0]
  std::uint64_t end_ = 0;    // file offset one past the last byte held
  bool failed_ = false;
  std::optional<Error> error_;
};

}  // namespace oskel::bytes
