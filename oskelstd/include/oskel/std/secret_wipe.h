#pragma once

// Overwriting secrets (keys, passwords) before their memory is released, in a way the compiler
// may not drop as a store nobody reads.

#include <cstddef>

namespace oskel {

// Sets the `size` bytes at `data` to zero.
void wipe_secret_bytes(void* data, std::size_t size);

// Zeroes every element of a contiguous container (a string, a vector or an array of bytes);
// its size is unchanged.
template <class Contiguous>
void wipe_secret(Contiguous& secret) {
  if (!secret.empty()) wipe_secret_bytes(secret.data(), secret.size() * sizeof(*secret.data()));
}

}  // namespace oskel
