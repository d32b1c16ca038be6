#pragma once

// Starting a file's writeback early, apart from the file operations so that few files depend on
// it.

#include <cstdint>

#include "oskel/std/platform/file.h"

namespace oskel::platform {

// Starts writing the range's modified pages of `file` to the device without waiting for them, so
// that a later sync has less left to wait for. Only a hint: nothing becomes durable by it, and a
// failure is ignored (the sync reports what matters).
void start_writeback(const File& file, std::uint64_t offset, std::uint64_t length);

}  // namespace oskel::platform
