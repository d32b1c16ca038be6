/*
 * Checks the 32-bit MurmurHash3 function against known values, then checks the streaming hasher
 * against the function. The one-shot results therefore come first: the streaming tests take them
 * as the truth. A stream must hash by its bytes alone, however they were split into writes and
 * whether they came as text, characters or through an output iterator.
 */
#include "oskel/std/murmur3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {
namespace {

using namespace std::string_view_literals;

// The sv suffix keeps the zero bytes: "\0\0\0\0"sv is four bytes long, while the same literal read
// as a C string would be empty. Inputs of one to four bytes cover both the full 4-byte block and
// the shorter tails.
TEST(Murmur3, PublishedVectors) {
  struct Case {
    std::string_view input;
    std::uint32_t seed;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {""sv, 0, 0},
      {""sv, 1, 0x514E28B7},
      {""sv, 0xffffffff, 0x81F16F39},
      {"\0\0\0\0"sv, 0, 0x2362F9DE},
      {"\xff\xff\xff\xff"sv, 0, 0x76293B50},
      {"\x21\x43\x65\x87"sv, 0, 0xF55B516B},
      {"\x21\x43\x65\x87"sv, 0x5082EDEE, 0x2362F9DE},
      {"\x21\x43\x65"sv, 0, 0x7E4A8634},
      {"\x21\x43"sv, 0, 0xA0F7B07A},
      {"\x21"sv, 0, 0x72661CF4},
      {"\0\0\0"sv, 0, 0x85F0B427},
      {"\0\0"sv, 0, 0x30F4C306},
      {"\0"sv, 0, 0x514E28B7},
      {"aaaa"sv, 0x9747b28c, 0x5A97808A},
      {"aaa"sv, 0x9747b28c, 0x283E0130},
      {"aa"sv, 0x9747b28c, 0x5D211726},
      {"a"sv, 0x9747b28c, 0x7FA09EA6},
      {"abcd"sv, 0x9747b28c, 0xF0478627},
      {"abc"sv, 0x9747b28c, 0xC84A62DD},
      {"ab"sv, 0x9747b28c, 0x74875592},
      {"Hello, world!"sv, 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog"sv, 0x9747b28c, 0x2FA826CD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(murmur3_x86_32(c.input, c.seed), c.expected)
        << "input of " << c.input.size() << " bytes, seed " << c.seed;
  }
}

// The reference implementation's self-check: hash keys {0}, {0,1}, ... {0..254} with seeds 256 - n,
// then hash the 256 little-endian results with seed 0.
TEST(Murmur3, ReferenceVerificationValue) {
  std::vector<std::uint8_t> key(256);
  std::vector<std::uint8_t> hashes(256 * 4);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    // The length is i, so the byte just stored at key[i] is first hashed in the next round. Round
    // 0 hashes nothing with seed 256, and round 255 hashes 255 bytes with seed 1.
    const std::uint32_t h = murmur3_x86_32(key.data(), i, 256 - i);
    // Shifting the bytes out one by one fixes the little-endian order on any host.
    for (int b = 0; b < 4; ++b) hashes[i * 4 + b] = static_cast<std::uint8_t>(h >> (8 * b));
  }
  EXPECT_EQ(murmur3_x86_32(hashes.data(), hashes.size(), 0), 0xB0F57EE3u);
}

TEST(Murmur3Hasher, SplitWritesGiveTheOneShotValue) {
  std::string text;
  // The values wrap past 255 (i = 36 gives 255, i = 37 gives 6), so the text also holds bytes
  // above 127, where a sign-extending read would show.
  for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>(i * 7 + 3));
  const std::uint32_t expected = murmur3_x86_32(text);
  // Chunks of 1, 3 and 7 bytes make 4-byte blocks straddle writes, chunks of 4 match the blocks,
  // and 200 is the whole text at once.
  for (std::size_t chunk : {1u, 3u, 7u, 4u, 200u}) {
    Murmur3Hasher h;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      h.write(std::string_view(text).substr(at, chunk));
    }
    EXPECT_EQ(h.finish(), expected) << chunk;
  }
  // Uneven chunks, and finish() in the middle does not disturb the state.
  Murmur3Hasher h;
  // Five bytes are one block and one left over, so finish() is called while a partial block is
  // pending. The next write brings that tail to three bytes, and the last one starts by completing
  // it.
  h.write(std::string_view(text).substr(0, 5));
  (void)h.finish();
  h.write(std::string_view(text).substr(5, 2));
  h.write(std::string_view(text).substr(7));
  EXPECT_EQ(h.finish(), expected);
  EXPECT_EQ(Murmur3Hasher().finish(), 0u);

  // Empty writes, also of views without any storage behind them, change nothing wherever they
  // fall in the stream.
  Murmur3Hasher e;
  e.write(std::string_view{});
  e.write(std::string_view(text).substr(0, 8));
  // A null pointer is allowed when the length is zero.
  e.write(nullptr, 0);
  e.write(std::string_view(text).substr(8, 1));
  e.write(std::string_view{});
  e.write(std::string_view(text).substr(9));
  EXPECT_EQ(e.finish(), expected);
}

TEST(Murmur3Hasher, CharactersAndFormattedTextHashAsUtf8) {
  Murmur3Hasher chars;
  // The four characters take one, two, three and four bytes in UTF-8, ten in total.
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) chars.write_char(c);
  EXPECT_EQ(chars.finish(), murmur3_x86_32("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"sv));

  Murmur3Hasher text;
  // The iterator feeds the hasher it came from, so the result is read from text and not from out.
  auto out = text.output();
  for (char c : "key=42"sv) *out++ = c;
  EXPECT_EQ(text.finish(), murmur3_x86_32("key=42"sv));
}

}  // namespace
}  // namespace oskel
