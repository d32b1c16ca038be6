#pragma once

// A bounds-checked reader of little-endian fields from outside bytes (files, peers). Each read
// either yields its value and moves past it or, when too few bytes remain, fails with a
// `ShortRead` that names the offset of the field and what it needed; a failed read does not move
// the reader. Nothing is read past the end of the span, whatever the bytes say.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "oskel/std/endian.h"
#include "oskel/std/error.h"

namespace oskel {

// Outside bytes shorter than their own structure says are damaged bytes.
inline constexpr ErrorDomain kByteReaderDomain{"byte reader", ErrorCategory::kCorruption};

// A field that does not fit in what remains of the input.
struct ShortRead {
  std::size_t offset = 0;  // where the field starts
  std::size_t wanted = 0;  // its size in bytes
  std::size_t size = 0;    // the length of the whole input

  // "needed 4 bytes at offset 10 of a 12-byte input"
  std::string message() const {
    return "needed " + std::to_string(wanted) + " bytes at offset " + std::to_string(offset) +
           " of a " + std::to_string(size) + "-byte input";
  }
  // Domain kByteReaderDomain, code 0, the message, this value as its detail.
  Error to_error() const { return Error(kByteReaderDomain, 0, message()).with_detail(*this); }
  friend bool operator==(const ShortRead&, const ShortRead&) = default;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <ByteType B, std::size_t E>
  explicit ByteReader(std::span<B, E> bytes)
      : bytes_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}
  // A reader of `bytes` placed at `offset`, clamped to the end: the fields of an item in the
  // middle of a file keep their offsets in the whole file.
  ByteReader(std::span<const std::uint8_t> bytes, std::size_t offset)
      : bytes_(bytes), pos_(offset < bytes.size() ? offset : bytes.size()) {}

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t size() const { return bytes_.size(); }

  Result<std::uint8_t, ShortRead> u8() {
    if (remaining() < 1) return fail(short_read(1));
    return bytes_[pos_++];
  }
  // The next byte without moving past it.
  Result<std::uint8_t, ShortRead> peek_u8() const {
    if (remaining() < 1) return fail(short_read(1));
    return bytes_[pos_];
  }
  Result<std::uint16_t, ShortRead> le16() { return le<std::uint16_t>(); }
  Result<std::uint32_t, ShortRead> le32() { return le<std::uint32_t>(); }
  Result<std::uint64_t, ShortRead> le64() { return le<std::uint64_t>(); }
  Result<u128, ShortRead> le128() { return le<u128>(); }

  // The next `n` bytes, as a view of the input.
  Result<std::span<const std::uint8_t>, ShortRead> bytes(std::size_t n) {
    if (remaining() < n) return fail(short_read(n));
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Result<void, ShortRead> skip(std::size_t n) {
    if (remaining() < n) return fail(short_read(n));
    pos_ += n;
    return {};
  }
  // A reader of the next `n` bytes alone (its offsets count from their start); this one moves
  // past them.
  Result<ByteReader, ShortRead> sub(std::size_t n) {
    auto part = bytes(n);
    if (!part) return fail(part.error());
    return ByteReader(*part);
  }
  // The rest of the input; the reader ends.
  std::span<const std::uint8_t> rest() {
    auto out = bytes_.subspan(pos_);
    pos_ = bytes_.size();
    return out;
  }

 private:
  template <LeInteger T>
  Result<T, ShortRead> le() {
    if (remaining() < sizeof(T)) return fail(short_read(sizeof(T)));
    const T v = load_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  ShortRead short_read(std::size_t wanted) const { return {pos_, wanted, bytes_.size()}; }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace oskel
