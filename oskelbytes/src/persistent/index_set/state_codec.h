#pragma once

// Reading and writing the serialised builder states: fixed-width little-endian integers with a
// u64 length before every sequence. The reader checks each length against the bytes left before
// the caller allocates for it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "oskel/bytes/persistent/index_set/index_kind.h"
#include "oskel/std/byte_reader.h"
#include "oskel/std/error.h"

namespace oskel::bytes::state_codec {

class StateReader {
 public:
  explicit StateReader(std::span<const std::uint8_t> bytes) : r_(bytes) {}

  Result<std::uint8_t> u8() { return conv(r_.u8()); }
  Result<std::uint32_t> u32() { return conv(r_.le32()); }
  Result<std::uint64_t> u64() { return conv(r_.le64()); }
  Result<std::span<const std::uint8_t>> bytes(std::uint64_t n) {
    if (n > r_.remaining()) return fail(state_truncated());
    return conv(r_.bytes(static_cast<std::size_t>(n)));
  }
  Result<bool> boolean() {
    const std::uint8_t b = OSKEL_TRY(u8());
    if (b > 1)
      return fail(IndexSetError::plain(IndexSetError::Kind::InvalidBoolean, {std::uint64_t{b}}));
    return b == 1;
  }
  // A sequence length whose elements take at least `min_element` bytes each: refused when the
  // bytes left cannot hold that many.
  Result<std::uint64_t> length(std::uint64_t min_element) {
    const std::uint64_t n = OSKEL_TRY(u64());
    if (min_element != 0 && n > r_.remaining() / min_element) return fail(state_truncated());
    return n;
  }
  std::size_t remaining() const { return r_.remaining(); }
  Result<void> end() const {
    if (r_.remaining() != 0)
      return fail(IndexSetError::plain(IndexSetError::Kind::TrailingBytes,
                                       {std::uint64_t{r_.remaining()}}));
    return {};
  }

 private:
  template <class T>
  static Result<T> conv(Result<T, ShortRead> r) {
    if (!r) return fail(state_truncated());
    return std::move(*r);
  }
  ByteReader r_;
};

}  // namespace oskel::bytes::state_codec
