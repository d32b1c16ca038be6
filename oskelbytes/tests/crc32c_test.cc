#include "oskel/bytes/persistent/crc32c.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace oskel::bytes {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bit-at-a-time reference straight from the polynomial definition.
std::uint32_t reference_append(std::uint32_t c, std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return c;
}

TEST(Crc32c, CheckValues) {
  struct Case {
    std::string_view text;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {"abc", 0x364B3FB7u},
      {"a", 0xC1D04330u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(bytes_of(c.text)), c.crc) << c.text;
    EXPECT_EQ(crc32c_append_table(kCrc32cInit, bytes_of(c.text)) ^ 0xFFFFFFFFu, c.crc);
    if (crc32c_hardware_available()) {
      EXPECT_EQ(crc32c_append_hardware(kCrc32cInit, bytes_of(c.text)) ^ 0xFFFFFFFFu, c.crc);
    }
    if (crc32c_wide_available()) {
      EXPECT_EQ(crc32c_append_wide(kCrc32cInit, bytes_of(c.text)) ^ 0xFFFFFFFFu, c.crc);
    }
  }
  // 32 bytes of zeros and of 0xFF: the published iSCSI test vectors.
  std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF), inc(32);
  for (int i = 0; i < 32; ++i) inc[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
  EXPECT_EQ(crc32c(inc), 0x46DD794Eu);
}

// Inputs long enough for the folding of the wide path, checked against values computed once by
// the bit-at-a-time definition: 4,096 zero bytes, 4,096 bytes 0xFF, and 1,000 bytes i % 251.
TEST(Crc32c, LongCheckValuesOnEveryPath) {
  std::vector<std::uint8_t> zeros(4096, 0), ones(4096, 0xFF), ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i % 251);
  const std::uint32_t want_zeros = ~reference_append(kCrc32cInit, zeros);
  const std::uint32_t want_ones = ~reference_append(kCrc32cInit, ones);
  const std::uint32_t want_ramp = ~reference_append(kCrc32cInit, ramp);
  EXPECT_EQ(want_zeros, 0x98F94189u);
  EXPECT_EQ(want_ones, 0x25C1FE13u);
  EXPECT_EQ(want_ramp, 0x11F66220u);
  for (const auto& [data, want] : {std::pair{&zeros, want_zeros}, std::pair{&ones, want_ones},
                                   std::pair{&ramp, want_ramp}}) {
    EXPECT_EQ(crc32c(*data), want);
    EXPECT_EQ(~crc32c_append_table(kCrc32cInit, *data), want);
    if (crc32c_hardware_available()) EXPECT_EQ(~crc32c_append_hardware(kCrc32cInit, *data), want);
    if (crc32c_wide_available()) EXPECT_EQ(~crc32c_append_wide(kCrc32cInit, *data), want);
  }
}

// The wide path's folding starts at 512 bytes and runs in rounds of 256, then 16-byte blocks,
// then a tail: every length up to 4,096 from every start within a word, from several registers,
// checksummed and copied, equals the table path.
TEST(Crc32c, WidePathAgreesWithTableForEveryLengthAndStart) {
  if (!crc32c_wide_available()) GTEST_SKIP() << "no VPCLMULQDQ";
  std::vector<std::uint8_t> buf(4096 + 8);
  std::mt19937 rng(31);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> dst(4096 + 2);
  for (std::size_t len = 0; len <= 4096; ++len) {
    for (std::size_t align = 0; align < 8; ++align) {
      auto s = std::span<const std::uint8_t>(buf).subspan(align, len);
      for (std::uint32_t seed : {kCrc32cInit, 0u, 0xDEADBEEFu}) {
        ASSERT_EQ(crc32c_append_wide(seed, s), crc32c_append_table(seed, s)) << len << " " << align;
      }
      dst[len + 1] = 0xAA;
      ASSERT_EQ(crc32c_copy_wide(dst.data() + 1, s), ~crc32c_append_table(kCrc32cInit, s)) << len;
      ASSERT_TRUE(std::equal(s.begin(), s.end(), dst.begin() + 1)) << len;
      ASSERT_EQ(dst[len + 1], 0xAA) << len;
    }
  }
  // Long inputs are walked in pieces of at most 128 rounds of 448 bytes: lengths around one
  // piece, and several pieces with a tail.
  std::vector<std::uint8_t> long_buf(150000 + 8);
  for (auto& b : long_buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t len : {57343, 57344, 57345, 58092, 150001}) {
    for (std::size_t align : {0, 5}) {
      auto s = std::span<const std::uint8_t>(long_buf).subspan(align, std::min(len, 150000 + 8 - align));
      ASSERT_EQ(crc32c_append_wide(0x9E3779B9u, s), crc32c_append_table(0x9E3779B9u, s)) << len;
      std::vector<std::uint8_t> copy(s.size());
      ASSERT_EQ(crc32c_copy_wide(copy.data(), s), ~crc32c_append_table(kCrc32cInit, s)) << len;
      ASSERT_TRUE(std::equal(s.begin(), s.end(), copy.begin())) << len;
    }
  }
}

// A checksum with an unrelated copy made beside it: for every path, checksummed lengths around
// the wide path's thresholds and round sizes, copies shorter than one round, of whole rounds,
// longer than the checksum's rounds and empty, from several starts and registers: the register
// is the table path's, the copy exact, the bytes around it untouched.
TEST(Crc32c, BesideCopyGivesTheRegisterAndTheCopyOnEveryPath) {
  std::mt19937 rng(77);
  std::vector<std::uint8_t> buf(70000);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  using Beside = std::uint32_t (*)(std::uint32_t, std::span<const std::uint8_t>, SideCopy);
  std::vector<std::pair<const char*, Beside>> paths = {{"table", crc32c_append_beside_table},
                                                       {"chosen", crc32c_append_beside}};
  if (crc32c_hardware_available()) paths.emplace_back("hardware", crc32c_append_beside_hardware);
  if (crc32c_wide_available()) paths.emplace_back("wide", crc32c_append_beside_wide);
  const std::size_t lengths[] = {0, 1, 71, 511, 512, 2047, 2048, 2049, 4480, 16383, 16384, 16385,
                                 57344, 60000};
  const std::size_t copies[] = {0, 1, 447, 448, 449, 896, 5000, 16384, 16390, 40000};
  std::vector<std::uint8_t> dst(40000 + 64);
  for (const auto& [name, beside] : paths) {
    for (std::size_t len : lengths) {
      for (std::size_t copy : copies) {
        for (std::size_t start : {std::size_t{0}, std::size_t{3}}) {
          const auto bytes = std::span<const std::uint8_t>(buf).subspan(start, len);
          const std::uint8_t* from =
              buf.data() + 1000 + 2 * start;  // overlaps the checksummed bytes
          std::fill(dst.begin(), dst.end(), std::uint8_t{0xA5});
          const std::uint32_t seed = start == 0 ? kCrc32cInit : 0x9E3779B9u;
          const std::uint32_t got = beside(seed, bytes, SideCopy{from, dst.data() + 5, copy});
          ASSERT_EQ(got, crc32c_append_table(seed, bytes)) << name << " " << len << " " << copy;
          ASSERT_TRUE(std::equal(from, from + copy, dst.begin() + 5)) << name << " " << len << " "
                                                                      << copy;
          ASSERT_EQ(dst[4], 0xA5) << name;
          ASSERT_EQ(dst[5 + copy], 0xA5) << name << " " << len << " " << copy;
        }
      }
    }
  }
}

TEST(Crc32c, AppendIsRawRegisterAndComposes) {
  EXPECT_EQ(crc32c_append(kCrc32cInit, bytes_of("abc")), 0xC9B4C048u);
  const std::uint32_t split =
      crc32c_append(crc32c_append(kCrc32cInit, bytes_of("a")), bytes_of("bc"));
  EXPECT_EQ(split, 0xC9B4C048u);
  EXPECT_EQ(crc32c_append(0x12345678u, bytes_of("")), 0x12345678u);
}

TEST(Crc32c, HardwareAndTablePathsAgreeForEveryLengthAndAlignment) {
  std::vector<std::uint8_t> buf(64 + 16);
  std::mt19937 rng(7);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  const bool hw = crc32c_hardware_available();
  for (std::size_t align = 0; align < 8; ++align) {
    for (std::size_t len = 0; len <= 64; ++len) {
      auto s = std::span<const std::uint8_t>(buf).subspan(align, len);
      for (std::uint32_t seed : {kCrc32cInit, 0u, 0xDEADBEEFu}) {
        const std::uint32_t ref = reference_append(seed, s);
        ASSERT_EQ(crc32c_append_table(seed, s), ref) << align << " " << len;
        if (hw) {
          ASSERT_EQ(crc32c_append_hardware(seed, s), ref) << align << " " << len;
        }
      }
    }
  }
}

TEST(Crc32c, LongInputsAcrossStripeBoundaries) {
  // Lengths around the three-stream stripes of the hardware path, at odd alignments.
  std::vector<std::uint8_t> buf(3 * 8192 * 2 + 3 * 256 + 100);
  std::mt19937 rng(11);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  const std::size_t lens[] = {767,           768, 769, 1536, 3 * 8192 - 1, 3 * 8192, 3 * 8192 + 777,
                              buf.size() - 3};
  for (std::size_t len : lens) {
    for (std::size_t align : {0, 1, 3}) {
      auto s = std::span<const std::uint8_t>(buf).subspan(align, len);
      const std::uint32_t ref = crc32c_append_table(kCrc32cInit, s);
      EXPECT_EQ(reference_append(kCrc32cInit, s), ref);
      if (crc32c_hardware_available()) {
        EXPECT_EQ(crc32c_append_hardware(kCrc32cInit, s), ref) << len;
      }
      if (crc32c_wide_available()) EXPECT_EQ(crc32c_append_wide(kCrc32cInit, s), ref) << len;
      EXPECT_EQ(crc32c_append(kCrc32cInit, s), ref);
      // Feeding in two uneven pieces gives the same register.
      const std::size_t cut = len / 3;
      EXPECT_EQ(crc32c_append(crc32c_append(kCrc32cInit, s.first(cut)), s.subspan(cut)), ref);
    }
  }
}

TEST(Crc32c, EveryLengthUpToSeveralStripeSplits) {
  // The hardware path cuts each length differently into three stripes and a tail; every cut
  // must fold to the same register as the table path, from any starting register.
  std::vector<std::uint8_t> buf(2100);
  std::mt19937 rng(23);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  if (!crc32c_hardware_available()) GTEST_SKIP() << "no CRC-32C instruction";
  for (std::size_t len = 0; len <= 2048; ++len) {
    auto s = std::span<const std::uint8_t>(buf).subspan(len % 5, len);
    for (std::uint32_t seed : {kCrc32cInit, 0x9E3779B9u}) {
      ASSERT_EQ(crc32c_append_hardware(seed, s), crc32c_append_table(seed, s)) << len;
    }
  }
}

// The fused copy gives the checksum of the source and an exact copy, on both paths, for lengths
// around every stride of the walk (single words, three stripes, long blocks) and odd alignments.
TEST(Crc32c, CopyChecksumsAndCopiesOnBothPaths) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> src(3 * 24576 + 200);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng());
  const std::size_t lengths[] = {0,
                                 1,
                                 3,
                                 4,
                                 7,
                                 8,
                                 9,
                                 23,
                                 71,
                                 72,
                                 73,
                                 250,
                                 1023,
                                 1024,
                                 24575,
                                 24576,
                                 24577,
                                 2 * 24576 + 95,
                                 3 * 24576 + 100};
  const bool hw = crc32c_hardware_available();
  for (std::size_t align : {0, 1, 5}) {
    for (std::size_t n : lengths) {
      const auto in = std::span<const std::uint8_t>(src).subspan(align, n);
      const std::uint32_t want = ~reference_append(kCrc32cInit, in);
      std::vector<std::uint8_t> dst(n + 2, 0xAA);
      EXPECT_EQ(crc32c_copy_table(dst.data() + 1, in), want) << n;
      EXPECT_TRUE(std::equal(in.begin(), in.end(), dst.begin() + 1)) << n;
      EXPECT_EQ(dst.front(), 0xAA);
      EXPECT_EQ(dst.back(), 0xAA);
      std::fill(dst.begin(), dst.end(), 0xAA);
      EXPECT_EQ(crc32c_copy(dst.data() + 1, in), want) << n;
      EXPECT_TRUE(std::equal(in.begin(), in.end(), dst.begin() + 1)) << n;
      EXPECT_EQ(dst.back(), 0xAA);
      if (!hw) continue;
      std::fill(dst.begin(), dst.end(), 0xAA);
      EXPECT_EQ(crc32c_copy_hardware(dst.data() + 1, in), want) << n;
      EXPECT_TRUE(std::equal(in.begin(), in.end(), dst.begin() + 1)) << n;
      EXPECT_EQ(dst.front(), 0xAA);
      EXPECT_EQ(dst.back(), 0xAA);
      if (!crc32c_wide_available()) continue;
      std::fill(dst.begin(), dst.end(), 0xAA);
      EXPECT_EQ(crc32c_copy_wide(dst.data() + 1, in), want) << n;
      EXPECT_TRUE(std::equal(in.begin(), in.end(), dst.begin() + 1)) << n;
      EXPECT_EQ(dst.front(), 0xAA);
      EXPECT_EQ(dst.back(), 0xAA);
    }
  }
}

}  // namespace
}  // namespace oskel::bytes
