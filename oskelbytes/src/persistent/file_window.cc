#include "oskel/bytes/persistent/file_window.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace oskel::bytes {

namespace {
// What a request answers once a read has failed.
constexpr std::uint8_t kZeros[FileWindow::kMaxRequest] = {};
}  // namespace

FileWindow::FileWindow(std::size_t capacity)
    : buffer_(new std::uint8_t[std::max(capacity, kMaxRequest)]),
      capacity_(std::max(capacity, kMaxRequest)) {}

void FileWindow::reset(const platform::File& file, std::uint64_t length) {
  reset_state(&file, length);
}

void FileWindow::reset_state(const platform::File* file, std::uint64_t length) {
  file_ = file;
  length_ = length;
  start_ = end_ = 0;
  failed_ = false;
  error_.reset();
}

const std::uint8_t* FileWindow::refill(std::uint64_t offset, std::size_t n) {
  if (failed_ || file_ == nullptr || n > kMaxRequest || offset > length_ || length_ - offset < n) {
    failed_ = true;
    return kZeros;
  }
  // The held bytes from `offset` on stay (a request straddling the buffer's end); the rest of
  // the buffer is read from the file after them.
  std::size_t kept = 0;
  if (offset >= start_ && offset < end_) {
    kept = static_cast<std::size_t>(end_ - offset);
    std::memmove(buffer_.get(), buffer_.get() + (offset - start_), kept);
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, length_ - offset));
  start_ = offset;
  end_ = offset + kept;
  auto got = file_->read_at(std::as_writable_bytes(std::span(buffer_.get() + kept, want - kept)),
                            offset + kept);
  if (!got) {
    failed_ = true;
    error_ = std::move(got).error();
    return kZeros;
  }
  end_ += *got;
  // The file ended before the length it was given: it shrank under the walk.
  if (*got < want - kept) failed_ = true;
  if (end_ < offset + n) {
    failed_ = true;
    return kZeros;
  }
  return buffer_.get();
}

}  // namespace oskel::bytes
