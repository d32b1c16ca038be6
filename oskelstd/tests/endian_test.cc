#include "oskel/std/endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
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
  EXPECT_EQ((std::array<std::uint8_t, 2>{out[0], out[1]}),
            (std::array<std::uint8_t, 2>{0xEF, 0xBE}));
  store_u32_le(out.data(), 0xDEADBEEF);
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 4)),
            (std::vector<std::uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
  store_u64_le(out.data(), 0x0123456789ABCDEFull);
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 8)),
            (std::vector<std::uint8_t>{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
  store_u128_le(out.data(), make_u128(0x1122334455667788ull, 0x99AABBCCDDEEFF00ull));
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.end())),
            (std::vector<std::uint8_t>{0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77,
                                       0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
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

#include "oskel/std/byte_reader.h"

namespace oskel {
namespace {

TEST(ByteReader, ReadsFieldsOfAHandWrittenRecord) {
  // u8 7 | u16 0x0102 | u32 0xDEADBEEF | u64 1 | u128 (2 << 64) | 3 raw bytes "abc"
  const std::uint8_t rec[] = {0x07,                                            // u8
                              0x02, 0x01,                                      // le16
                              0xEF, 0xBE, 0xAD, 0xDE,                          // le32
                              0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // le64
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // le128, low half
                              0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // le128, high half
                              'a',  'b',  'c'};
  ByteReader r{std::span<const std::uint8_t>(rec)};
  EXPECT_EQ(r.u8().value(), 7u);
  EXPECT_EQ(r.le16().value(), 0x0102u);
  EXPECT_EQ(r.le32().value(), 0xDEADBEEFu);
  EXPECT_EQ(r.le64().value(), 1u);
  EXPECT_TRUE(r.le128().value() == make_u128(2, 0));
  EXPECT_EQ(r.offset(), 31u);
  auto text = r.bytes(3).value();
  EXPECT_EQ(std::string(text.begin(), text.end()), "abc");
  EXPECT_TRUE(r.at_end());
  // Appending the same fields gives the same bytes back.
  std::string out;
  out.push_back(7);
  put_le16(out, 0x0102);
  put_le32(out, 0xDEADBEEF);
  put_le64(out, 1);
  put_le128(out, make_u128(2, 0));
  out += "abc";
  EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(rec), sizeof rec));
  std::vector<std::uint8_t> vec;
  put_le32(vec, 0x04030201);
  EXPECT_EQ(vec, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// Every read on an input cut at every length: the read that no longer fits fails with the
// offset where its field starts, and leaves the reader where it was.
TEST(ByteReader, ShortInputAtEveryOffsetNamesTheFieldOffset) {
  const std::size_t widths[] = {1, 2, 4, 8, 16, 3};
  std::vector<std::uint8_t> full(34, 0xAB);
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    ByteReader r{std::span<const std::uint8_t>(full.data(), cut)};
    std::size_t at = 0;
    for (std::size_t w : widths) {
      // The error of the read, if it failed.
      auto error_of = [](const auto& result) -> std::optional<ShortRead> {
        if (result) return std::nullopt;
        return result.error();
      };
      std::optional<ShortRead> got;
      switch (w) {
        case 1: got = error_of(r.u8()); break;
        case 2: got = error_of(r.le16()); break;
        case 4: got = error_of(r.le32()); break;
        case 8: got = error_of(r.le64()); break;
        case 16: got = error_of(r.le128()); break;
        default: got = error_of(r.bytes(w)); break;
      }
      if (at + w <= cut) {
        ASSERT_FALSE(got) << cut << " " << w;
        at += w;
        EXPECT_EQ(r.offset(), at);
      } else {
        ASSERT_TRUE(got) << cut << " " << w;
        EXPECT_EQ(*got, (ShortRead{at, w, cut}));
        EXPECT_EQ(r.offset(), at);
        break;
      }
    }
  }
  ByteReader r{std::span<const std::uint8_t>(full.data(), 10)};
  ASSERT_TRUE(r.skip(8));
  auto e = r.le32();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "needed 4 bytes at offset 8 of a 10-byte input");
  Error err = e.error().to_error();
  EXPECT_TRUE(err.is(kByteReaderDomain));
  ASSERT_NE(err.detail<ShortRead>(), nullptr);
  EXPECT_EQ(err.detail<ShortRead>()->offset, 8u);
  // Outside bytes shorter than their structure says are damaged bytes.
  EXPECT_EQ(err.category(), ErrorCategory::kCorruption);
  EXPECT_FALSE(r.skip(3));
  EXPECT_EQ(r.rest().size(), 2u);
}

// A reader placed in the middle of its input keeps offsets of the whole input; a sub-reader of n
// bytes counts from its own start and ends where they end; a peek does not move.
TEST(ByteReader, PlacedReadersSubReadersAndPeeks) {
  const std::vector<std::uint8_t> in = {9, 9, 0x34, 0x12, 7, 0xAA, 0xBB, 0xCC};
  ByteReader at{std::span<const std::uint8_t>(in), 2};
  EXPECT_EQ(at.offset(), 2u);
  EXPECT_EQ(*at.peek_u8(), 0x34);
  EXPECT_EQ(at.offset(), 2u);
  EXPECT_EQ(*at.le16(), 0x1234);
  auto sub = at.sub(3);
  ASSERT_TRUE(sub);
  EXPECT_EQ(at.offset(), 7u);
  EXPECT_EQ(sub->size(), 3u);
  EXPECT_EQ(*sub->u8(), 7);
  auto past = sub->le32();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), (ShortRead{1, 4, 3}));
  EXPECT_EQ(*sub->le16(), 0xBBAA);
  EXPECT_TRUE(sub->at_end());
  EXPECT_FALSE(sub->peek_u8());
  // A sub-reader longer than what is left fails where it would start, and moves nothing.
  auto too_long = at.sub(2);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), (ShortRead{7, 2, 8}));
  EXPECT_EQ(at.offset(), 7u);
  // A place past the end is the end.
  ByteReader beyond{std::span<const std::uint8_t>(in), 50};
  EXPECT_TRUE(beyond.at_end());
  EXPECT_EQ(beyond.u8().error(), (ShortRead{8, 1, 8}));
}

}  // namespace
}  // namespace oskel
