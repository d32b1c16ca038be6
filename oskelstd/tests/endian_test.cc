#include "oskel/std/endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace oskel {
namespace {

TEST(Endian, LoadsHandWrittenVectors) {
  const std::uint8_t b[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                              0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xF0};
  EXPECT_EQ(load_u16_le(b), 0x0201u);
  EXPECT_EQ(load_u32_le(b), 0x04030201u);
  EXPECT_EQ(load_u64_le(b), 0x0807060504030201ull);
  EXPECT_TRUE(load_u128_le(b) == make_u128(0xF00F0E0D0C0B0A09ull, 0x0807060504030201ull));
  // Unaligned address.
  EXPECT_EQ(load_u32_le(b + 1), 0x05040302u);
  const auto* bytes = reinterpret_cast<const std::byte*>(b);
  EXPECT_EQ(load_u64_le(bytes + 3), 0x0B0A090807060504ull);
}

TEST(Endian, StoresHandWrittenVectors) {
  std::array<std::uint8_t, 16> out{};
  store_u16_le(out.data(), 0xBEEF);
  EXPECT_EQ((std::array<std::uint8_t, 2>{out[0], out[1]}), (std::array<std::uint8_t, 2>{0xEF, 0xBE}));
  store_u32_le(out.data(), 0xDEADBEEF);
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 4)),
            (std::vector<std::uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
  store_u64_le(out.data(), 0x0123456789ABCDEFull);
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 8)),
            (std::vector<std::uint8_t>{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
  store_u128_le(out.data(), make_u128(0x1122334455667788ull, 0x99AABBCCDDEEFF00ull));
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.end())),
            (std::vector<std::uint8_t>{0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                                       0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST(Endian, CheckedReadsRefuseShortInput) {
  const std::vector<std::uint8_t> v = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  const std::span<const std::uint8_t> s(v);
  EXPECT_EQ(read_le<std::uint32_t>(s, 0), 0xDDCCBBAAu);
  EXPECT_EQ(read_le<std::uint32_t>(s, 1), 0xEEDDCCBBu);
  EXPECT_EQ(read_le<std::uint32_t>(s, 2), std::nullopt);
  EXPECT_EQ(read_le<std::uint64_t>(s, 0), std::nullopt);
  EXPECT_EQ(read_le<std::uint16_t>(s, 5), std::nullopt);
  EXPECT_EQ(read_le<std::uint16_t>(s, 6), std::nullopt);
  EXPECT_EQ(read_le<std::uint16_t>(s, SIZE_MAX), std::nullopt);  // no wrap-around
  EXPECT_EQ(read_le<std::uint16_t>(std::span<const std::uint8_t>(), 0), std::nullopt);
}

TEST(Endian, CheckedWritesRefuseShortOutput) {
  std::array<std::byte, 6> buf{};
  std::span<std::byte> s(buf);
  EXPECT_TRUE(write_le<std::uint32_t>(s, 2, 0x11223344u));
  EXPECT_FALSE(write_le<std::uint32_t>(s, 3, 0x55667788u));
  EXPECT_FALSE(write_le<std::uint64_t>(s, 0, 1));
  EXPECT_EQ(buf[2], std::byte{0x44});
  EXPECT_EQ(buf[5], std::byte{0x11});
}

TEST(Endian, AppendsAndRoundTrips) {
  std::string text;
  append_le<std::uint16_t>(text, 0x4142);  // "BA"
  append_le<std::uint32_t>(text, 0x44434241);
  EXPECT_EQ(text, "BAABCD");
  std::vector<std::uint8_t> v;
  const u128 big = make_u128(0x0102030405060708ull, 0x090A0B0C0D0E0F10ull);
  append_le<u128>(v, big);
  append_le<std::uint64_t>(v, 7);
  ASSERT_EQ(v.size(), 24u);
  EXPECT_EQ(v[0], 0x10);
  EXPECT_EQ(v[15], 0x01);
  EXPECT_TRUE(read_le<u128>(std::span<const std::uint8_t>(v), 0) == big);
  EXPECT_EQ(read_le<std::uint64_t>(std::span<const std::uint8_t>(v), 16), 7u);
}

}  // namespace
}  // namespace oskel
