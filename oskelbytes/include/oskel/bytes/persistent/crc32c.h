#pragma once

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): the checksum of every persistent
// structure. `crc32c` is the finished value (register starts all ones, result inverted);
// `crc32c_append` continues a raw register with no inversion on either side, so a running CRC
// starts at 0xFFFFFFFF, feeds any number of slices and is inverted once at the end.

#include <cstddef>
#include <cstdint>
#include <span>

namespace oskel::bytes {

inline constexpr std::uint32_t kCrc32cInit = 0xFFFFFFFFu;

std::uint32_t crc32c_append(std::uint32_t state, std::span<const std::uint8_t> bytes);

inline std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
  return ~crc32c_append(kCrc32cInit, bytes);
}

inline std::uint32_t crc32c_append(std::uint32_t state, const void* data, std::size_t len) {
  return crc32c_append(state, std::span(static_cast<const std::uint8_t*>(data), len));
}
inline std::uint32_t crc32c(const void* data, std::size_t len) {
  return ~crc32c_append(kCrc32cInit, data, len);
}

// The implementations behind `crc32c_append` and `crc32c_copy`, exposed so tests and benchmarks
// can run each; all give identical results. The table path works everywhere. The hardware path
// needs SSE4.2 and the carry-less multiply (check `crc32c_hardware_available` first): three CRC
// instruction streams. The wide path folds inputs of 512 bytes or more by carry-less products of
// 32-byte lanes with VPCLMULQDQ, about twice as quick (check `crc32c_wide_available`).
// The copies write `src` to `dst` (which must not overlap it) and return crc32c(src), reading the
// source once: the check of an uncompressed chunk fused with its copy into place.
std::uint32_t crc32c_copy(std::uint8_t* dst, std::span<const std::uint8_t> src);
std::uint32_t crc32c_copy_table(std::uint8_t* dst, std::span<const std::uint8_t> src);
std::uint32_t crc32c_copy_hardware(std::uint8_t* dst, std::span<const std::uint8_t> src);
std::uint32_t crc32c_copy_wide(std::uint8_t* dst, std::span<const std::uint8_t> src);

// A copy to be made while a checksum is computed: `len` bytes from `from` to `to`. The two must
// not overlap; `from` may overlap the checksummed bytes.
struct SideCopy {
  const std::uint8_t* from = nullptr;
  std::uint8_t* to = nullptr;
  std::size_t len = 0;
};
// `crc32c_append(state, bytes)`, making `copy` as well. A checksum of a few kilobytes is bound by
// the multiplier and the CRC instruction, and leaves room for the loads and stores of an
// unrelated copy: the wide path moves 448 bytes of the copy in each round of its walk, and
// whatever is left after it. (With no bytes, a plain copy.)
std::uint32_t crc32c_append_beside(std::uint32_t state, std::span<const std::uint8_t> bytes,
                                   SideCopy copy);
std::uint32_t crc32c_append_beside_table(std::uint32_t state, std::span<const std::uint8_t> bytes,
                                         SideCopy copy);
std::uint32_t crc32c_append_beside_hardware(std::uint32_t state,
                                            std::span<const std::uint8_t> bytes, SideCopy copy);
std::uint32_t crc32c_append_beside_wide(std::uint32_t state, std::span<const std::uint8_t> bytes,
                                        SideCopy copy);

std::uint32_t crc32c_append_table(std::uint32_t state, std::span<const std::uint8_t> bytes);
std::uint32_t crc32c_append_hardware(std::uint32_t state, std::span<const std::uint8_t> bytes);
std::uint32_t crc32c_append_wide(std::uint32_t state, std::span<const std::uint8_t> bytes);
// Whether the processor has the CRC-32C and carry-less multiply instructions (checked once per
// process). Setting the environment variable OSKEL_FORCE_SCALAR makes this false, so the table
// path is used.
bool crc32c_hardware_available();
// Whether the wide path may run: the hardware path's instructions, AVX2 and VPCLMULQDQ (false
// whenever `crc32c_hardware_available` is).
bool crc32c_wide_available();

}  // namespace oskel::bytes
