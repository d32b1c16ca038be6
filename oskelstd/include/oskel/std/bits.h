#pragma once

// Bit tricks shared by the byte scanners.

#include <cstdint>

namespace oskel {

// Bit k of the answer is the parity of bits 0..k of x. Over a mask of unescaped quotation
// marks, that marks the bytes from an opening quotation mark up to (not including) its closing
// one.
constexpr std::uint64_t prefix_xor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace oskel
