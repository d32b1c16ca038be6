// The number step shared by the grammar walkers.

#include <gtest/gtest.h>

#include <string>

#include "oskel/json/grammar.h"
#include "oskel/json/number_step.h"

namespace oskel::json {
namespace {

TEST(JsonNumberStep, StartBytes) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const bool want = b == '-' || (b >= '0' && b <= '9');
    EXPECT_EQ(is_json_number_start(static_cast<uint8_t>(b)), want) << b;
  }
}

TEST(JsonNumberStep, TokensAndTheirReadings) {
  struct Case {
    std::string_view in;
    std::string_view text;
    bool integer;
    // Empty for tokens with a fraction or exponent, and also for integers above 2^128 - 1, which
    // stay integers but have no u128 magnitude.
    std::string magnitude;  // "" = none
    std::string_view rest;
  };
  // The two 39-digit neighbours mark the edge: ...455 is 2^128 - 1 and has a magnitude, ...456 is
  // one more and has none.
  const Case cases[] = {
      {"0", "0", true, "0", ""},
      {"-0,", "-0", true, "0", ","},
      {"12]", "12", true, "12", "]"},
      {"-12.5e3 ", "-12.5e3", false, "", " "},
      {"1E+2}", "1E+2", false, "", "}"},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455", true,
       "340282366920938463463374607431768211455", ""},
      {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456", true,
       "", ""},
      {"-340282366920938463463374607431768211455x", "-340282366920938463463374607431768211455",
       true, "340282366920938463463374607431768211455", "x"},
  };
  for (const Case& c : cases) {
    auto step = json_number_step(c.in);
    ASSERT_TRUE(step.has_value()) << c.in;
    const JsonNumberToken& t = step->token;
    EXPECT_EQ(t.text(), c.text);
    EXPECT_EQ(t.is_integer(), c.integer) << c.in;
    const auto m = t.integer_magnitude();
    EXPECT_EQ(m ? format_u128(*m) : std::string(), c.magnitude) << c.in;
    EXPECT_EQ(step->rest, c.rest);
    // The sign is kept apart from the magnitude, so "-0" is negative although its magnitude is 0.
    EXPECT_EQ(t.negative(), c.in[0] == '-');
    // The value form is the grammar's number reading.
    const auto classified = t.classify();
    const auto grammar = json_grammar_parse_number(c.in).value().number;
    EXPECT_EQ(classified.form, grammar.form) << c.in;
    EXPECT_EQ(classified.text, grammar.text);
  }
  EXPECT_EQ(json_number_step("-2.5").value().token.nearest_double(), -2.5);
  // 1e400 is beyond the range of a double, so the result is empty rather than infinity.
  EXPECT_FALSE(json_number_step("1e400").value().token.nearest_double().has_value());
  EXPECT_TRUE(json_number_step("1e3").value().token.has_exponent());
}

TEST(JsonNumberStep, RefusedTokens) {
  // Input that stops where a digit must follow is reported as the end ("-", "1e"), but "1." names
  // the point. For "01" the error names the leading zero, not the digit after it.
  const std::pair<std::string_view, JsonGrammarError> cases[] = {
      {"", JsonGrammarError::end()},
      {"-", JsonGrammarError::end()},
      {"-x", JsonGrammarError::unexpected('x')},
      {"01", JsonGrammarError::unexpected('0')},
      {"1.", JsonGrammarError::unexpected('.')},
      {"1e", JsonGrammarError::end()},
      {"+1", JsonGrammarError::unexpected('+')},
  };
  for (const auto& [in, err] : cases) {
    auto step = json_number_step(in);
    ASSERT_FALSE(step.has_value()) << in;
    EXPECT_EQ(step.error(), err) << in;
  }
}

}  // namespace
}  // namespace oskel::json
