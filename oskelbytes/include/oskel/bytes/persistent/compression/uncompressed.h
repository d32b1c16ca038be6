#pragma once

// The uncompressed payload scheme: a CRC-32C of the payload bytes (u32 little-endian) followed by
// the bytes themselves. The stored length comes from the record framing around it.

#include <cstdint>
#include <span>
#include <vector>

#include "oskel/std/error.h"

namespace oskel::bytes {

// Appends the CRC and the payload; returns the appended region (payload.size() + 4 bytes).
std::span<const std::uint8_t> uncompressed_payload_encode(std::span<const std::uint8_t> payload,
                                                          std::vector<std::uint8_t>& out);

// The payload bytes (a view into `stored` without its first 4 bytes), or an I/O error:
// UnexpectedEof "uncompressed payload contains a truncated CRC" for fewer than 4 bytes,
// InvalidData "uncompressed payload with {} bytes CRC {} doesn't match the expected value {}".
Result<std::span<const std::uint8_t>> uncompressed_payload_decode(
    std::span<const std::uint8_t> stored);

}  // namespace oskel::bytes
