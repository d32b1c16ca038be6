/*
 * Checks the simple case folding, the case-insensitive searches built on it and the exact searches
 * that report positions. Code point results come first, then whole texts, match positions,
 * replacement and malformed bytes. Fixed tables give the expected answers, and one generated test
 * compares the searches with a plain walk that calls starts_with_ci at each character. Positions
 * are counted in characters, not bytes, and a match may differ in byte length from its pattern, as
 * the Kelvin sign (three bytes) does from k.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "oskel/icu/case_mapping.h"
#include "oskel/icu/text_matching.h"

namespace oskel::icu {
namespace {

// Texts used below.
constexpr char kKelvin[] = "\xE2\x84\xAA";         // U+212A KELVIN SIGN
constexpr char kLongS[] = "\xC5\xBF";              // U+017F LATIN SMALL LETTER LONG S
constexpr char kDottedI[] = "\xC4\xB0";            // U+0130
constexpr char kDotlessI[] = "\xC4\xB1";           // U+0131
constexpr char kSharpS[] = "\xC3\x9F";             // U+00DF
constexpr char kCapitalSharpS[] = "\xE1\xBA\x9E";  // U+1E9E

// Makes a std::string so that the constants can be joined with +; two character arrays cannot be
// added.
std::string s(const char* t) { return t; }

TEST(CaseMappingTest, SimpleFoldingIsOneCodePointToOne) {
  struct Case {
    char32_t a, b;
    bool equal;
  };
  const Case cases[] = {
      {0x212A, 'k', true},    {0x212A, 'K', true},    {0x0130, 'i', false},
      {0x0131, 'I', false},   {0x0131, 'i', false},   {0x00DF, 0x1E9E, true},
      {0x03C3, 0x03C2, true}, {0x03A3, 0x03C2, true}, {'a', 'A', true},
      {'a', 'b', false},      {0x017F, 's', true},    {0x10400, 0x10428, true},
  };
  // Equality has to be symmetric, so each pair is tried both ways round.
  for (const auto& c : cases) {
    EXPECT_EQ(char_eq_ci(c.a, c.b), c.equal) << std::hex << uint32_t(c.a) << " " << uint32_t(c.b);
    EXPECT_EQ(char_eq_ci(c.b, c.a), c.equal) << std::hex << uint32_t(c.a) << " " << uint32_t(c.b);
  }
  // U+0130 has only a full and a Turkic folding, so the simple one leaves it alone, although its
  // simple lower case is i.
  EXPECT_EQ(simple_fold(0x0130), 0x0130u);
  EXPECT_EQ(simple_fold(0x1E9E), 0x00DFu);
  EXPECT_EQ(simple_fold(0x00DF), 0x00DFu);
  // No single code point is the simple upper case of U+00DF, so it stays, even though U+1E9E folds
  // down to it.
  EXPECT_EQ(simple_upper(0x00DF), 0x00DFu);
  EXPECT_EQ(simple_lower(0x01C5), 0x01C6u);  // ǅ -> ǆ
  // One past the last code point: a value outside Unicode comes back unchanged.
  EXPECT_EQ(simple_fold(0x110000), 0x110000u);
}

// Only the Kelvin sign and the long s fold into ASCII: the byte-level search for ASCII patterns
// rests on this.
TEST(CaseMappingTest, OnlyKelvinAndLongSFoldIntoAscii) {
  // This shows that nothing else folds into ASCII; that these two really do is pinned by the pairs
  // in the test above.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (simple_fold(c) < 0x80) {
      EXPECT_TRUE(c == 0x212A || c == 0x017F) << std::hex << uint32_t(c);
    }
  }
}

TEST(CaseMappingTest, WholeTexts) {
  // The literal is split because a hex escape takes in every hex digit that follows: an e directly
  // after \x9F would become part of the escape.
  EXPECT_EQ(to_upper_simple("stra\xC3\x9F"
                            "e"),
            "STRA\xC3\x9F"
            "E");
  EXPECT_EQ(to_lower_simple("\xC7\x85"), "\xC7\x86");
  EXPECT_EQ(to_lower_simple(kDottedI), "i");  // two bytes become one
  EXPECT_EQ(to_lower_simple("\xC3\x80"
                            "B"),
            "\xC3\xA0"
            "b");
  // Both small sigmas, U+03C3 and U+03C2, share the capital U+03A3, so upper-casing loses which
  // one stood there.
  EXPECT_EQ(to_upper_simple("\xCF\x83\xCE\xB1\xCF\x82"), "\xCE\xA3\xCE\x91\xCE\xA3");
  EXPECT_EQ(to_upper_simple(""), "");
  EXPECT_EQ(to_lower_simple("a\xFF"
                            "B"),
            "a\xFF"
            "b");  // a malformed byte is kept
}

TEST(CaseInsensitiveMatchingTest, Predicates) {
  // Simple folding never turns the sharp s into ss: the text has six characters and STRASSE seven.
  EXPECT_FALSE(
      text_eq_ci("stra\xC3\x9F"
                 "e",
                 "STRASSE"));
  EXPECT_TRUE(text_eq_ci("\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"));
  // Four bytes equal two here, so differing byte lengths alone must not rule out equality.
  EXPECT_TRUE(text_eq_ci(s(kKelvin) + "m", "KM"));
  EXPECT_FALSE(text_eq_ci(kDottedI, "i"));
  EXPECT_TRUE(text_eq_ci(kSharpS, kCapitalSharpS));
  EXPECT_FALSE(text_eq_ci("abc", "abcd"));
  EXPECT_TRUE(text_eq_ci("", ""));
  EXPECT_TRUE(starts_with_ci("Hello", "hE"));
  EXPECT_TRUE(starts_with_ci("abc", ""));
  EXPECT_FALSE(starts_with_ci("ab", "abc"));
  EXPECT_TRUE(ends_with_ci("fileTXT", "txt"));
  EXPECT_TRUE(ends_with_ci(s("x") + kKelvin, "k"));
  EXPECT_TRUE(ends_with_ci("\xC3\xA9t\xC3\x89", "T\xC3\xA9"));
  EXPECT_FALSE(ends_with_ci("a", "ba"));
  EXPECT_TRUE(text_contains_ci("", ""));
  EXPECT_FALSE(text_contains_ci("", "a"));
  EXPECT_TRUE(text_contains_ci("abc", ""));
  EXPECT_FALSE(
      text_contains_ci("Stra\xC3\x9F"
                       "e",
                       "STRASSE"));
  EXPECT_TRUE(text_contains_ci("\xCE\xA3\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82",
                               "\xCE\xA3\xCE\x8A\xCE\xA3"));
}

// In the accented row the last match starts at byte 6 but the expected answer is 4, its character
// index. An empty pattern is found first at 0 and last at the character count.
TEST(CaseInsensitiveMatchingTest, Positions) {
  using Opt = std::optional<size_t>;
  struct Case {
    std::string text, pattern;
    Opt first, last;
  };
  const Case cases[] = {
      {"abc", "", 0, 3},
      {"", "", 0, 0},
      {"", "a", std::nullopt, std::nullopt},
      {"xAbxab", "AB", 1, 4},
      {"aaa", "AA", 0, 1},
      {"aXbx", "X", 1, 3},
      {"\xC3\xA9t\xC3\xA9 \xC3\x89T\xC3\x89", "\xC3\xA9t", 0, 4},
      {"h\xC3\xA9llo L", "l", 2, 6},
      // The Kelvin sign and the long s in non-ASCII texts match ASCII k and s.
      {"caf\xC3\xA9 " + s(kKelvin) + "ilo", "kilo", 5, 5},
      {"\xC3\xA9" + s(kLongS) + "ky", "SK", 1, 1},
      {s(kKelvin), "K", 0, 0},
      {"\xC3\xA9 ok", "K", 3, 3},
      {"\xC3\xA9 abc", "BC", 3, 3},  // ASCII pattern without k or s in a non-ASCII text
      {"ab" + s(kDotlessI), "I", std::nullopt, std::nullopt},
      {"0123456789abcdefghijABCDEFGHIJ-x", "J-X", 29, 29},  // past one 16-byte block
      {std::string(40, 'a') + "B" + std::string(40, 'a'), "AB", 39, 39},
      {std::string(40, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' / '" + c.pattern + "'");
    EXPECT_EQ(find_ci(c.text, c.pattern), c.first);
    // The last match may overlap an earlier one: AA in aaa is last found at 1, where a scan that
    // skips past each match would stop at 0.
    EXPECT_EQ(rfind_ci(c.text, c.pattern), c.last);
    EXPECT_EQ(text_contains_ci(c.text, c.pattern), c.first.has_value());
  }
}

// The searches agree with trying starts_with_ci at every character start, over generated texts
// that mix ASCII, the Kelvin sign, the long s and other non-ASCII characters (so both the byte
// search and the character walk are taken).
TEST(CaseInsensitiveMatchingTest, ByteSearchAgreesWithCharacterWalk) {
  const std::string alphabet = "aAbBkKsS-" + s(kKelvin) + s(kLongS) + "\xC3\xA9";
  std::vector<std::string> pieces;
  for (size_t i = 0; i < alphabet.size();) {
    // The lead byte alone gives the length. This holds because the alphabet is valid UTF-8 with no
    // four-byte character; adding one would need another case here and in the walk below.
    size_t len = (static_cast<unsigned char>(alphabet[i]) < 0x80)   ? 1
                 : (static_cast<unsigned char>(alphabet[i]) < 0xE0) ? 2
                                                                    : 3;
    pieces.push_back(alphabet.substr(i, len));
    i += len;
  }
  // The fixed seed makes every run generate the same texts, so a failure can be repeated.
  uint64_t state = 99;
  auto next = [&](size_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator that wraps at a power of two repeat after short periods, so only
    // the top 31 bits are used.
    return static_cast<size_t>((state >> 33) % n);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text, pattern;
    // The text may be empty, but the pattern has one to three characters, so an empty text must
    // give no match.
    size_t tn = next(40), pn = 1 + next(3);
    for (size_t i = 0; i < tn; ++i) text += pieces[next(pieces.size())];
    for (size_t i = 0; i < pn; ++i) pattern += "abks-"[next(5)];
    // Reference: try every character start with starts_with_ci.
    std::optional<size_t> first, last;
    size_t index = 0;
    // at moves by bytes while index counts characters, the unit in which the searches answer.
    for (size_t at = 0; at < text.size(); ++index) {
      if (starts_with_ci(std::string_view(text).substr(at), pattern)) {
        if (!first) first = index;
        last = index;
      }
      unsigned char b = static_cast<unsigned char>(text[at]);
      at += b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
    }
    SCOPED_TRACE("'" + text + "' / '" + pattern + "'");
    ASSERT_EQ(find_ci(text, pattern), first);
    ASSERT_EQ(rfind_ci(text, pattern), last);
  }
}

// An empty pattern matches at both ends and between characters, never inside one: abc takes four
// insertions. Other matches are taken from the left without overlap, so aaa with AA replaced by b
// gives ba.
TEST(CaseInsensitiveMatchingTest, Replacement) {
  struct Case {
    std::string text, pattern, replacement, expected;
  };
  const Case cases[] = {
      {"aAa", "a", "b", "bbb"},
      {"abc", "", "-", "-a-b-c-"},
      {"", "", "x", "x"},
      {"AaA", "a", "-", "---"},
      {"aaa", "AA", "b", "ba"},
      {"\xC3\xA9t\xC3\xA9", "", "|", "|\xC3\xA9|t|\xC3\xA9|"},
      {"x" + s(kKelvin) + "M km", "km", "_", "x_ _"},
      {"Stra\xC3\x9F"
       "e",
       "SS", "x",
       "Stra\xC3\x9F"
       "e"},
      {"\xC3\xA9 ABab", "ab", "#", "\xC3\xA9 ##"},
      {"no match", "zz", "y", "no match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    EXPECT_EQ(replace_text_ci(c.text, c.pattern, c.replacement), c.expected);
  }
}

TEST(TextPositionsTest, ExactSearchesCountCharacters) {
  EXPECT_EQ(find_char_index("\xC3\xA9t\xC3\xA9", "t"), 1u);
  EXPECT_EQ(find_char_index("h\xC3\xA9llo", "l"), 2u);
  EXPECT_EQ(find_char_index("abc", "x"), std::nullopt);
  EXPECT_EQ(find_char_index("", ""), 0u);
  EXPECT_EQ(find_char_index("", "a"), std::nullopt);
  EXPECT_EQ(rfind_char_index("abcabc", "bc"), 4u);
  EXPECT_EQ(rfind_char_index("abc", ""), 3u);
  EXPECT_EQ(rfind_char_index("\xC3\xA9\xC3\xA9", ""), 2u);
  EXPECT_EQ(rfind_char_index("aaa", "aa"), 1u);
  EXPECT_EQ(char_count("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"), 3u);
  EXPECT_EQ(char_to_byte_offset("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 1), 3u);
  // An index equal to the character count is accepted and gives the byte size: three characters of
  // three bytes end at 9.
  EXPECT_EQ(char_to_byte_offset("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3), 9u);
  EXPECT_EQ(char_to_byte_offset("", 0), 0u);
  // Counting runs 16 and 8 bytes at a time: every length and mix up to a few blocks.
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x84\xAA", "\xF0\x9F\x98\x80"};
  std::string text;
  size_t chars = 0;
  for (int i = 0; i < 60; ++i) {
    // The i / 3 term breaks the plain cycle of four: the text starts with characters of 1, 4, 3,
    // 3, 2 and 1 bytes, so block edges fall at varied places within characters.
    text += pieces[(i * 7 + i / 3) % 4];
    ++chars;
    EXPECT_EQ(char_count(text), chars) << text.size();
    EXPECT_EQ(char_to_byte_offset(text, chars), text.size());
  }
}

// Malformed input never reads out of bounds (the sanitizers watch) and gives some answer.
TEST(CaseInsensitiveMatchingTest, MalformedBytesStayInBounds) {
  // Sequences cut short after one, two and three bytes, continuation bytes without a lead, a byte
  // UTF-8 never uses, and a whole character followed by a cut one.
  const std::string bad[] = {"\xC3",     "\xE2\x84", "\xF0\x9F\x98",
                             "\x80\x80", "a\xFF",    "\xE2\x84\xAA\xC3"};
  for (const auto& t : bad) {
    for (const auto& p : bad) {
      (void)find_ci(t, p);
      (void)rfind_ci(t, p);
      (void)ends_with_ci(t, p);
      (void)text_eq_ci(t, p);
      (void)replace_text_ci(t, p, "x");
      (void)to_upper_simple(t);
    }
    // The only answer pinned for malformed text: it still equals itself.
    EXPECT_TRUE(text_eq_ci(t, t));
  }
}

}  // namespace
}  // namespace oskel::icu
