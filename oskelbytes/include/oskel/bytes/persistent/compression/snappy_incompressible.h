#pragma once

// A quick proof, for a chunk of the Snappy framing, that the Snappy compressor cannot shorten it
// enough for a compressed chunk (below 7/8 of its length), so that the chunk is stored as it is
// without compressing it first. Most single log events are such chunks.

#include <cstdint>
#include <span>

namespace oskel::bytes {

// True only when no block the Snappy compressor writes for `chunk` (at most kSnappyInputChunk
// bytes) is shorter than n - n/8; false when that is not shown (then compress and see).
bool snappy_surely_incompressible(std::span<const std::uint8_t> chunk);

}  // namespace oskel::bytes
