/*
 * Stores a payload uncompressed behind its CRC-32C, four little-endian bytes, and on decoding
 * recomputes that checksum before handing back a view of the payload.
 */
#include "oskel/bytes/persistent/compression/uncompressed.h"

#include "oskel/bytes/persistent/crc32c.h"
#include "oskel/std/endian.h"
#include "oskel/std/platform/io_error.h"

namespace oskel::bytes {

std::span<const std::uint8_t> uncompressed_payload_encode(std::span<const std::uint8_t> payload,
                                                          std::vector<std::uint8_t>& out) {
  // Bytes already in `out` are kept: with 10 there and a 5-byte payload, the returned view covers
  // bytes 10 to 18.
  const std::size_t start = out.size();
  const std::uint32_t crc = crc32c(payload);
  // This may reallocate, so `payload` must not point into `out`.
  out.reserve(start + payload.size() + 4);
  put_le32(out, crc);
  out.insert(out.end(), payload.begin(), payload.end());
  // The view is valid only until `out` next reallocates.
  return std::span<const std::uint8_t>(out).subspan(start);
}

Result<std::span<const std::uint8_t>> uncompressed_payload_decode(
    std::span<const std::uint8_t> stored) {
  // Exactly 4 bytes pass as an empty payload, whose CRC is still checked.
  if (stored.size() < 4)
    return fail(corrupt_data_error(IoErrorKind::UnexpectedEof,
                                   "uncompressed payload contains a truncated CRC"));
  const std::uint32_t expected = load_u32_le(stored.data());
  auto payload = stored.subspan(4);
  const std::uint32_t actual = crc32c(payload);
  if (actual != expected)
    return fail(corrupt_data_error(IoErrorKind::InvalidData,
                                   "uncompressed payload with " + std::to_string(payload.size()) +
                                       " bytes CRC " + std::to_string(actual) +
                                       " doesn't match the expected value " +
                                       std::to_string(expected)));
  // Nothing is copied: the result points into the bytes behind `stored`.
  return payload;
}

}  // namespace oskel::bytes
