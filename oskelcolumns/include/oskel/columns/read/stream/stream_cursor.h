#pragma once

// A forward-only reader over one data stream of a column span. It holds a window of at most
// 4,096 bytes of the stream (more only when a single take needs more) and refills it from the
// span's mapped bytes through the stream reader, which verifies every checksum block the first
// time a window touches it. Taken bytes are slices of the mapping: they stay valid while the
// cursor lives.
//
// A take that reaches past the end of the stream fails like a damaged block does, with
// "failed to verify the contents of a column span data stream" naming the span file; the cursor
// is then left where it was. There is no seek.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "oskel/bytes/persistent/column_span/column_span_format.h"
#include "oskel/bytes/persistent/column_span/column_span_reader.h"
#include "oskel/std/endian.h"
#include "oskel/std/error.h"

namespace oskel::columns {

class StreamCursor {
 public:
  static constexpr std::uint64_t kWindowLimit = 4096;

  explicit StreamCursor(bytes::ColumnSpanReader reader) : reader_(std::move(reader)) {}

  // The cursor over the stream `id` of the span (the span reader's error when the id or the
  // stream's frame is not valid).
  static Result<StreamCursor> open(const bytes::ColumnSpanHandle& handle, bytes::DataStreamId id);

  StreamCursor(StreamCursor&&) noexcept = default;
  StreamCursor& operator=(StreamCursor&&) noexcept = default;

  bool at_end() const { return position_ == reader_.len(); }
  std::uint64_t position() const { return position_; }
  std::uint64_t length() const { return reader_.len(); }
  std::uint64_t left() const { return reader_.len() - position_; }
  const std::filesystem::path& path() const { return reader_.path(); }
  // The bytes of the window not yet taken (for the run decoders, which consume in place).
  std::span<const std::uint8_t> window() const { return window_; }

  // The next n bytes. A take of 0 bytes succeeds without reading.
  Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (window_.size() >= n) [[likely]] {
      std::span<const std::uint8_t> out = window_.first(n);
      window_ = window_.subspan(n);
      position_ += n;
      return out;
    }
    return take_refilling(n);
  }
  Result<std::uint8_t> take_u8() {
    auto b = OSKEL_TRY(take(1));
    return b[0];
  }
  Result<std::uint64_t> take_u64() {
    auto b = OSKEL_TRY(take(8));
    return load_u64_le(b.data());
  }
  Result<std::array<std::uint8_t, 16>> take_16() {
    auto b = OSKEL_TRY(take(16));
    std::array<std::uint8_t, 16> out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }

  // `take(n)` that also copies the first m <= n bytes to `dst` (which must not overlap the span's
  // mapping). A refill copies them beside the checksums of the blocks it checks, which on a long
  // take costs little more than the checksums alone. The same slice and failures as `take`, after
  // which `dst` may hold any of the bytes.
  Result<std::span<const std::uint8_t>> take_into(std::uint64_t n, std::uint8_t* dst,
                                                  std::uint64_t m);

  // Makes the stream's bytes [start, end) the window (start must be the position).
  Result<void> fill_window(std::uint64_t start, std::uint64_t end);

 private:
  Result<std::span<const std::uint8_t>> take_refilling(std::uint64_t n);

  bytes::ColumnSpanReader reader_;
  std::span<const std::uint8_t> window_;
  std::uint64_t position_ = 0;
};

}  // namespace oskel::columns
