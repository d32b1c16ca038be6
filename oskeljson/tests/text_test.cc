// Unescaping of stored string bodies, number texts and UTF-8 checks.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "oskel/json/cpu.h"
#include "oskel/json/grammar.h"
#include "oskel/json/number.h"
#include "oskel/json/unescape.h"
#include "oskel/json/utf8.h"

namespace oskel::json {
namespace {

// The remainder yields the lowest digit first, so each digit is inserted at the front: 105 grows
// as "5", "05", "105".
std::string u128_text(u128 v) {
  // Zero never enters the loop below and would otherwise come out as an empty text.
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Each body runs through the byte path and the block path directly, then through the public entry
// with padding. `owned` records whether the result had to be built, which happens as soon as the
// body holds a backslash.
TEST(Unescape, TableOfBodies) {
  struct Case {
    std::string body;
    std::string out;
    bool owned;
  };
  const Case cases[] = {
      {"abc", "abc", false},
      {"", "", false},
      {R"(a\nb)", "a\nb", true},
      {R"(\"\b\f\n\r\t)", "\"\b\f\n\r\t", true},
      {R"(\u00e9)", "\xC3\xA9", true},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", true},
      {R"(\ud83d)", "", true},
      {R"(\ud83d\u0041)", "0041", true},
      {R"(\u+041)", "A", true},
      {R"(\u00)", "00", true},
      {R"(\/)", "/", true},
      {R"(\q)", "q", true},
      {R"(\uZZZZ)", "ZZZZ", true},
      {"ab\\", "ab", true},
      {R"(a\\b)", "a\\b", true},
      {R"(a\\\\b)", "a\\\\b", true},
      {R"(x\\\"y)", "x\\\"y", true},
      {R"(\u0000)", std::string("\0", 1), true},
  };
  for (const auto& c : cases) {
    for (int path = 0; path < 2; ++path) {
      const CowText r = path == 0 ? detail::unescape_json_string_bytes(c.body)
                                  : detail::unescape_json_string_blocks(c.body);
      EXPECT_EQ(r.view(), c.out) << c.body << " path " << path;
      EXPECT_EQ(r.is_owned(), c.owned) << c.body;
      // Without an escape the result must be a view of the body's own bytes, so the pointers are
      // compared, not just the text.
      if (!c.owned) {
        EXPECT_EQ(r.view().data(), c.body.data());
      }
    }
    // Padded past 32 bytes so the block search runs over it, at both ends.
    const std::string pad(40, 'p');
    // A borrowed result points into the temporary joined string, which lives until the comparison
    // ends; the view must not be kept beyond this statement.
    EXPECT_EQ(unescape_json_string(pad + c.body).view(), pad + c.out) << c.body;
    // A body ending in a backslash is left out, since the backslash would escape the first pad
    // character and no longer be a trailing one.
    if (c.body.empty() || c.body.back() != '\\') {
      EXPECT_EQ(unescape_json_string(c.body + pad).view(), c.out + pad) << c.body;
    }
  }
}

TEST(Unescape, BlockSearchMatchesByteSearch) {
  if (!json_avx2_enabled()) GTEST_SKIP() << "no AVX2 (or forced scalar)";
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(11);
  const char alphabet[] = {'a', '\\', '"', 'u', '0', 'd', '8', 'n', '+', 'e'};
  for (int round = 0; round < 3000; ++round) {
    // Lengths from 0 to 120 cover bodies shorter than one 32-byte block as well as several blocks
    // with a remainder.
    std::string body(std::uniform_int_distribution<size_t>(0, 120)(rng), 'x');
    for (auto& c : body) c = alphabet[std::uniform_int_distribution<size_t>(0, 9)(rng)];
    const CowText a = detail::unescape_json_string_bytes(body);
    const CowText b = detail::unescape_json_string_blocks(body);
    ASSERT_EQ(a.view(), b.view()) << body;
    ASSERT_EQ(a.is_owned(), b.is_owned()) << body;
  }
}

// Flattens form, sign, coefficient and scale into one string, so a table row checks all of them at
// once. The scale counts digits behind the point: -12.5 becomes "dec -125e-1", and a whole number
// ends in "e-0".
std::string describe(const JsonNumber& n) {
  switch (n.form) {
    case JsonNumber::Form::Decimal:
      return std::string("dec ") + (n.decimal.negative ? "-" : "") +
             u128_text(n.decimal.coefficient) + "e-" + std::to_string(n.decimal.scale);
    case JsonNumber::Form::UInt128: return "u128 " + u128_text(n.integer);
    case JsonNumber::Form::Text: return "text " + std::string(n.text);
  }
  return "?";
}

// These four values sit on both sides of the two limits: a decimal coefficient holds at most 2^96
// - 1, and the unsigned integer form at most 2^128 - 1.
const std::string k2p96 = "79228162514264337593543950336";    // 2^96
const std::string k2p96m1 = "79228162514264337593543950335";  // 2^96 - 1
const std::string k2p128 = "340282366920938463463374607431768211456";
const std::string k2p128m1 = "340282366920938463463374607431768211455";

TEST(StoredNumber, ClassificationTable) {
  // A negative zero loses its sign, and a negative value beyond the decimal range stays text
  // because the integer form has no sign. The scale ends at 28: 27 zeros and a 1 behind the point
  // still fit, one more zero does not.
  const std::pair<std::string, std::string> cases[] = {
      {"1.5", "dec 15e-1"},
      {"-0", "dec 0e-0"},
      {"-0.0", "dec 0e-1"},
      {"007", "dec 7e-0"},
      {"12345678", "dec 12345678e-0"},
      {"123456789012.3456789", "dec 1234567890123456789e-7"},
      {k2p96m1, "dec " + k2p96m1 + "e-0"},
      {k2p96, "u128 " + k2p96},
      {k2p96 + ".", "u128 " + k2p96},
      {"-" + k2p96, "text -" + k2p96},
      {k2p128m1, "u128 " + k2p128m1},
      {k2p128, "text " + k2p128},
      {"0." + std::string(27, '0') + "1", "dec 1e-28"},
      {"0." + std::string(28, '0') + "1", "text 0." + std::string(28, '0') + "1"},
      {std::string(50, '9'), "text " + std::string(50, '9')},
      {"", "text "},
      // Texts outside the stored form keep their text, so a round trip through the writer is
      // exact (an exponent must not be read as a point).
      {"1e5", "text 1e5"},
      {"2e400", "text 2e400"},
      {"1E-3", "text 1E-3"},
      {"+1", "text +1"},
      {"1.2.3", "text 1.2.3"},
      {"12 ", "text 12 "},
      {"x", "text x"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(describe(classify_stored_number(text)), want) << text;
  }
}

TEST(StoredNumber, ParseJsonDecimal) {
  const auto d = [](std::string_view t) -> std::string {
    auto r = parse_json_decimal(t);
    if (!r) return "none";
    return (r->negative ? "-" : "") + u128_text(r->coefficient) + "e-" + std::to_string(r->scale);
  };
  EXPECT_EQ(d(""), "none");
  EXPECT_EQ(d(k2p96), "none");
  // 29 ones are about 1.1e28 and fit below 2^96, so it is the scale of 29 that refuses this text.
  EXPECT_EQ(d("0." + std::string(29, '1')), "none");
  // Digits are not required: a lone minus reads as zero, and either side of the point may be
  // empty.
  EXPECT_EQ(d("-"), "0e-0");
  EXPECT_EQ(d("1."), "1e-0");
  EXPECT_EQ(d(".5"), "5e-1");
  EXPECT_EQ(d("-2.50"), "-250e-2");
  EXPECT_EQ(d("1e5"), "none");
}

TEST(GrammarNumber, ConversionTable) {
  // The exponent is merged into the scale before the limit is checked. 1.25e1 has scale 2 - 1 = 1,
  // and 36 decimals with e30 leave scale 6. When the exponent exceeds the decimals, the
  // coefficient is multiplied instead: 1e28 fits 96 bits, while 1e29 becomes text although 128
  // bits would hold it.
  const std::pair<std::string, std::string> cases[] = {
      {"1e5", "dec 100000e-0"},
      {"1E-3", "dec 1e-3"},
      {"1.25e1", "dec 125e-1"},
      {"1.5e-27", "dec 15e-28"},
      {"1e28", "dec 10000000000000000000000000000e-0"},
      {"1e29", "text 1e29"},
      {"2e400", "text 2e400"},
      {"1e-29", "text 1e-29"},
      {k2p96, "u128 " + k2p96},
      {"-" + k2p96, "text -" + k2p96},
      {"1234567890123456789012345678901234", "u128 1234567890123456789012345678901234"},
      {"-0.0", "dec 0e-1"},
      {"-12.5", "dec -125e-1"},
      {"0", "dec 0e-0"},
      {"1e127", "text 1e127"},
      {"1e128", "text 1e128"},
      {"1e-128", "text 1e-128"},
      // A zero coefficient stays 0 however large the exponent; only a product that does not fit
      // is kept as text.
      {"0e38", "dec 0e-0"},
      {"0e39", "dec 0e-0"},
      {"0E+100", "dec 0e-0"},
      {"-0e400", "dec 0e-0"},
      {"0.000e50", "dec 0e-0"},
      {"0.000e2", "dec 0e-1"},
      {"0." + std::string(40, '0') + "e50", "dec 0e-0"},
      {"0e-29", "text 0e-29"},
      {"0e-400", "text 0e-400"},
      {"1e38", "text 1e38"},
      {"1e39", "text 1e39"},
      {"0." + std::string(35, '0') + "1e30", "dec 1e-6"},
  };
  for (const auto& [text, want] : cases) {
    auto r = json_grammar_parse_number(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(describe(r->number), want) << text;
    EXPECT_EQ(r->rest, "") << text;
  }
  // The grammar stops at the second point and hands back the remainder without an error, so a
  // caller must look at `rest` itself.
  auto partial = json_grammar_parse_number("1.2.3");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->rest, ".3");
  EXPECT_EQ(describe(partial->number), "dec 12e-1");
  JsonScanRecord rec;
  EXPECT_EQ(*json_grammar_scan_number(rec, "2E+2,"), ",");
  EXPECT_EQ(rec.exponent, 1);
  EXPECT_EQ(rec.kind, 3);
}

TEST(Numbers, UnsignedIntegerTextAndPowers) {
  EXPECT_EQ(u128_text(*parse_unsigned_integer_text("+42")), "42");
  EXPECT_FALSE(parse_unsigned_integer_text("-42"));
  EXPECT_FALSE(parse_unsigned_integer_text("1.5"));
  EXPECT_FALSE(parse_unsigned_integer_text("+"));
  EXPECT_FALSE(parse_unsigned_integer_text(""));
  EXPECT_EQ(u128_text(*parse_unsigned_integer_text(k2p128m1)), k2p128m1);
  EXPECT_FALSE(parse_unsigned_integer_text(k2p128));
  // 10^38 is the largest power of ten below 2^128, which is about 3.4e38.
  EXPECT_EQ(u128_text(*pow10_u128(38)), "1" + std::string(38, '0'));
  EXPECT_FALSE(pow10_u128(39));
  EXPECT_EQ(u128_text(*pow10_u128(0)), "1");
}

TEST(Utf8, ErrorsAndLossyText) {
  struct Case {
    std::string text;
    std::string message;  // empty: valid
  };
  // The byte count covers the part that could still have begun a character: E0 80 breaks at its
  // second byte and counts 1, E2 82 x counts 2. Input that ends inside a character is called
  // incomplete instead.
  const Case cases[] = {
      {"plain", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
      {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xE2", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    // The 70-byte prefix repeats each case far into the text, where a check working in blocks
    // would meet it.
    for (const std::string& prefix : {std::string(), std::string(70, 'z')}) {
      const auto err = validate_utf8(prefix + c.text);
      if (c.message.empty()) {
        EXPECT_FALSE(err) << c.text;
      } else {
        ASSERT_TRUE(err) << c.text;
        // Taking the prefix off the offset lets one message serve both runs: an error at 71 behind
        // 70 bytes reads as index 1.
        Utf8Error shifted = *err;
        shifted.valid_up_to -= prefix.size();
        EXPECT_EQ(shifted.message(), c.message) << c.text;
      }
    }
  }
  // The cut two-byte sequence becomes one replacement character, not two. The literals are split
  // because b is a hex digit and would be drawn into the \xFF escape.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // One bad byte discards the whole text, including the valid a before it.
  EXPECT_EQ(utf8_or_empty("a\xFF"), "");
  EXPECT_EQ(utf8_or_empty("ok"), "ok");
}

}  // namespace
}  // namespace oskel::json
