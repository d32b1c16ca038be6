#pragma once

// The store's trainer cache: one statistics registry per running store (its kernel), so that the
// tick writers, the document collection writers and the coalescer of a store share one tick size
// window and one dictionary trainer per feature, and a store opened again starts afresh.

#include <memory>

#include "oskel/bytes/store/payload/compression_stats.h"

namespace oskel::bytes {

class Kernel;

// The registry of the store that `kernel` runs, made with the default statistics on first use
// and released once the kernel is gone. A kernel not owned by a shared pointer gets a registry
// of its own on every call.
std::shared_ptr<CompressionStatsRegistry> store_compression_stats(const Kernel& kernel);

}  // namespace oskel::bytes
