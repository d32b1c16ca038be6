#include "oskel/columns/read/stream/stream_cursor.h"

#include <algorithm>
#include <cstring>

#include "oskel/std/panic.h"
#include "oskel/std/saturate.h"

namespace oskel::columns {

Result<StreamCursor> StreamCursor::open(const bytes::ColumnSpanHandle& handle,
                                        bytes::DataStreamId id) {
  auto reader = bytes::ColumnSpanReader::open(handle, id.offset, id.len);
  if (!reader) return fail(reader.error().to_error());
  return StreamCursor(std::move(*reader));
}

Result<void> StreamCursor::fill_window(std::uint64_t start, std::uint64_t end) {
  if (start != position_) panic("a stream cursor's window must start at its position");
  // A range past the stream's end fails in the reader: there is no short read.
  auto bytes = reader_.read(start, end);
  if (!bytes) return fail(bytes.error().to_error());
  window_ = *bytes;
  return {};
}

Result<std::span<const std::uint8_t>> StreamCursor::take_into(std::uint64_t n, std::uint8_t* dst,
                                                              std::uint64_t m) {
  if (m > n) panic("a stream cursor cannot copy more than it takes");
  if (window_.size() < n) {
    // The refill of `take_refilling`, with the copy made by the read.
    const std::uint64_t left = reader_.len() - position_;
    const std::uint64_t want = std::max(n, std::min(left, kWindowLimit));
    const std::uint64_t end = saturating_add<std::uint64_t>(position_, want);
    auto bytes = reader_.read_into(position_, end, dst, m);
    if (!bytes) return fail(bytes.error().to_error());
    window_ = *bytes;
  } else if (m != 0) {
    std::memcpy(dst, window_.data(), m);
  }
  std::span<const std::uint8_t> out = window_.first(n);
  window_ = window_.subspan(n);
  position_ += n;
  return out;
}

Result<std::span<const std::uint8_t>> StreamCursor::take_refilling(std::uint64_t n) {
  const std::uint64_t left = reader_.len() - position_;
  const std::uint64_t want = std::max(n, std::min(left, kWindowLimit));
  // `position_ + want` cannot wrap: both are bounded by the mapped file's size or by `n`, and a
  // wrapped end would only make the range invalid, which the reader refuses.
  const std::uint64_t end = saturating_add<std::uint64_t>(position_, want);
  OSKEL_TRY(fill_window(position_, end));
  return take(n);
}

}  // namespace oskel::columns
