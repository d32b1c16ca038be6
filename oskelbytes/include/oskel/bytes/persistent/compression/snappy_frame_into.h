#pragma once

// Snappy framing into memory the caller provides, for callers that keep their own buffers and
// would rather not zero-fill the worst case first (as growing a vector to it does).

#include <cstddef>
#include <cstdint>
#include <span>

namespace oskel::bytes {

// Frames the whole input into `dst`, which has room for snappy_frame_max_len(input.size())
// bytes (need not be initialised); the framed size. The same bytes as `snappy_frame_encode`.
std::size_t snappy_frame_into(std::span<const std::uint8_t> input, std::uint8_t* dst);

}  // namespace oskel::bytes
