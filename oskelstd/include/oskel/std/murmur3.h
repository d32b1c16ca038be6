#pragma once

// MurmurHash3 x86_32 (little-endian 32-bit blocks), one-shot and streaming. The engine hashes
// with seed 0 for index terms and dictionary hashing; a streaming hasher gives the same value as
// the one-shot hash of everything written, however the input was split.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace oskel {

// The block-and-tail part of the hash (without the final mix) of `len` bytes.
std::uint32_t murmur3_x86_32_blocks(const void* data, std::size_t len, std::uint32_t seed) noexcept;

// The final mix of a running hash with the total length (modulo 2^32).
std::uint32_t murmur3_x86_32_finish(std::uint32_t hash, std::uint32_t total_len) noexcept;

// The complete hash.
inline std::uint32_t murmur3_x86_32(const void* data, std::size_t len,
                                    std::uint32_t seed) noexcept {
  return murmur3_x86_32_finish(murmur3_x86_32_blocks(data, len, seed),
                               static_cast<std::uint32_t>(len));
}
inline std::uint32_t murmur3_x86_32(std::string_view bytes, std::uint32_t seed = 0) noexcept {
  return murmur3_x86_32(bytes.data(), bytes.size(), seed);
}

class Murmur3Hasher {
 public:
  explicit Murmur3Hasher(std::uint32_t seed = 0) noexcept : hash_(seed) {}

  void write(const void* data, std::size_t len) noexcept;
  void write(std::string_view bytes) noexcept { write(bytes.data(), bytes.size()); }
  // Hashes the character's UTF-8 encoding (1 to 4 bytes). Values that are not Unicode scalar
  // values hash as U+FFFD.
  void write_char(char32_t c) noexcept;
  // The hash of everything written so far (the hasher stays usable).
  std::uint32_t finish() const noexcept;

  // An output iterator of characters, for formatting text into the hasher (for example
  // `fmt::format_to(hasher.output(), ...)`).
  class Output {
   public:
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;
    explicit Output(Murmur3Hasher& h) noexcept : h_(&h) {}
    Output& operator=(char c) noexcept {
      h_->write(&c, 1);
      return *this;
    }
    Output& operator*() noexcept { return *this; }
    Output& operator++() noexcept { return *this; }
    Output operator++(int) noexcept { return *this; }

   private:
    Murmur3Hasher* h_;
  };
  Output output() noexcept { return Output(*this); }

 private:
  std::uint32_t hash_;
  std::uint32_t total_ = 0;
  std::uint8_t buffered_ = 0;
  std::uint8_t tail_[4] = {};
};

}  // namespace oskel
