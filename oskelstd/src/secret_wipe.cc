/*
 * Zeroes memory with explicit_bzero, which the compiler may not drop as a dead store.
 */
#include "oskel/std/secret_wipe.h"

#include <cstring>

namespace oskel {

void wipe_secret_bytes(void* data, std::size_t size) {
  if (size != 0) explicit_bzero(data, size);
}

}  // namespace oskel
