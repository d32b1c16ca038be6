/*
 * Checks the unpadded Base64 codec from both directions. Fixed vectors pin the exact text and
 * round trips cover lengths 0 to 64, while a table of malformed inputs pins error kind, offset and
 * message. The last test damages a valid text by cutting it and by overwriting one character at a
 * time, then accepts either an error or an answer that obeys the codec's own rules. Together they
 * demand a one-to-one mapping: a text that decodes must be exactly what encoding its bytes would
 * give.
 */
#include "oskel/std/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace oskel {
namespace {

// Copies the characters into the vector type that base64_decode yields, so that results compare
// with ==.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The test vectors of RFC 4648 section 10, with the padding removed.
TEST(Base64, StandardVectorsWithoutPadding) {
  struct Case {
    std::string_view plain, text;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.text) << c.plain;
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, bytes_of(c.plain)) << c.text;
  }
}

// Both ends of the alphabet, "+" and "/", and every 6-bit value once.
TEST(Base64, WholeAlphabetVector) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < 64; i += 4) {
    // Packs four consecutive 6-bit values into one 24-bit group. For i = 0 that is 1 << 12 | 2 <<
    // 6 | 3 = 0x001083, stored as bytes 00 10 83, which must encode to "ABCD".
    const std::uint32_t v = i << 18 | (i + 1) << 12 | (i + 2) << 6 | (i + 3);
    bytes.push_back(std::uint8_t(v >> 16));
    bytes.push_back(std::uint8_t(v >> 8));
    bytes.push_back(std::uint8_t(v));
  }
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(base64_encode(bytes), text);
  EXPECT_EQ(base64_decode(text).value(), bytes);
  // The 16 bits split into 62, 63 and a final 1111 padded with two zero bits to 60, hence "+", "/"
  // and "8".
  EXPECT_EQ(base64_encode(bytes_of("\xfb\xff")), "+/8");
}

TEST(Base64, RoundTripsRandomBytesOfEveryLengthUpTo64) {
  // The fixed seed makes a failing length repeat on the next run.
  std::mt19937_64 rng(0x5eed64);
  for (std::size_t n = 0; n <= 64; ++n) {
    for (int rep = 0; rep < 8; ++rep) {
      std::vector<std::uint8_t> bytes(n);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      const std::string text = base64_encode(bytes);
      // Integer form of 4n/3 rounded up: n = 1 gives 6/3 = 2 characters, n = 2 gives 10/3 = 3, n =
      // 3 gives 14/3 = 4.
      ASSERT_EQ(text.size(), (4 * n + 2) / 3) << n;
      ASSERT_EQ(text.size(), base64_encoded_len(n)) << n;
      ASSERT_EQ(text.find('='), std::string::npos) << n;
      auto back = base64_decode(text);
      ASSERT_TRUE(back.has_value()) << n << ": " << back.error().message();
      ASSERT_EQ(*back, bytes) << n;
    }
  }
}

// A partition's builder state of 25 bytes travels as 34 characters, one of 27 bytes as 36.
TEST(Base64, BuilderStateLengths) {
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(25, 0x11)).size(), 34u);
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(27, 0x11)).size(), 36u);
  EXPECT_EQ(base64_encoded_len(25), 34u);
}

// The length is judged before the characters: "Zm9v\n" has five characters and reports its length,
// while "Zm9vYg\n" has seven, an allowed length, and reports the newline.
TEST(Base64, DecodeRefusesWhatNoBytesEncodeTo) {
  using K = Base64Error::Kind;
  struct Case {
    std::string_view text;
    K kind;
    std::uint64_t offset;
    std::string_view message;
  } cases[] = {
      {"Z", K::InvalidLength, 0, "invalid base64 length 1"},
      {"Zm9vY", K::InvalidLength, 0, "invalid base64 length 5"},
      {"Zg==", K::InvalidByte, 2, "invalid base64 byte 61 at offset 2"},
      {"Zm8=", K::InvalidByte, 3, "invalid base64 byte 61 at offset 3"},
      {"Zm 9", K::InvalidByte, 2, "invalid base64 byte 32 at offset 2"},
      {"Zm-9", K::InvalidByte, 2, "invalid base64 byte 45 at offset 2"},  // the URL alphabet
      {"Zm_9", K::InvalidByte, 2, "invalid base64 byte 95 at offset 2"},
      {"Zm9v\n", K::InvalidLength, 0, "invalid base64 length 5"},
      {"Zm9vYg\n", K::InvalidByte, 6, "invalid base64 byte 10 at offset 6"},
      {std::string_view("Zm\0v", 4), K::InvalidByte, 2, "invalid base64 byte 0 at offset 2"},
      {"\xc3\xa9Zg", K::InvalidByte, 0, "invalid base64 byte 195 at offset 0"},
      // Low bits left over in the last character must be zero ("Zh" and "Zm9" would be "Zg", "Zm8").
      {"Zh", K::InvalidLastSymbol, 1, "invalid base64 last symbol 104 at offset 1"},
      {"Zm9", K::InvalidLastSymbol, 2, "invalid base64 last symbol 57 at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // Length errors concern the whole text, so the 0 in their rows is a filler and is not
    // compared.
    if (c.kind != K::InvalidLength) {
      EXPECT_EQ(r.error().offset(), c.offset) << c.text;
    }
    // The numeric value of the kind becomes the code of the general error, so renumbering the
    // enumerators changes codes that callers may test.
    EXPECT_TRUE(r.error().to_error().is(kBase64Domain, static_cast<int>(c.kind)));
  }
}

// Every byte value in every position of a valid text: a decoded answer or an error, never more
// bytes than the length allows.
TEST(Base64, DecodeOfCorruptedTextIsAValueNeverACrash) {
  // 21 bytes encode to 28 characters, seven full groups with no spare bits in the last character.
  const std::string good = base64_encode(bytes_of("index partition state"));
  for (std::size_t cut = 0; cut <= good.size(); ++cut) {
    auto r = base64_decode(std::string_view(good).substr(0, cut));
    if (r) {
      EXPECT_LE(r->size(), cut * 3 / 4);
    } else {
      // One character beyond a full group carries 6 bits, too few for a byte, so cuts such as 1, 5
      // and 9 must report the length. Cuts that leave two or three characters may still fail, but
      // for nonzero spare bits.
      EXPECT_EQ(r.error().kind() == Base64Error::Kind::InvalidLength, cut % 4 == 1) << cut;
    }
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int b = 0; b < 256; ++b) {
      std::string t = good;
      t[i] = static_cast<char>(b);
      auto r = base64_decode(t);
      if (r) {
        // If the damaged text still decodes, encoding the result must give that same text back; a
        // decoder that ignored stray bits or characters would fail here.
        EXPECT_EQ(base64_encode(*r), t);
      }
    }
  }
}

}  // namespace
}  // namespace oskel
