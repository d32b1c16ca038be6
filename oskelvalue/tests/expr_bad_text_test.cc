// Texts an expression parser must refuse, as any host may forward them: refusal costs time
// linear in the length of the text, and a string literal never lets bytes that are not UTF-8
// into a value.

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/tokenizer.h"

namespace oskel::expr {
namespace {

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// CPU time of this thread, so that other processes on a loaded machine do not count.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds per byte of refusing `text`: it is parsed again and again until `bytes` have been read
// or half a second has gone; the best of five such runs. False in `refused` when a parse
// succeeded.
double seconds_per_byte(const std::string& text, size_t bytes, bool& refused) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const double start = thread_seconds();
    size_t read = 0;
    double elapsed = 0;
    do {
      if (parse_expression(text).has_value()) refused = false;
      read += text.size();
      elapsed = thread_seconds() - start;
    } while (read < bytes && elapsed < 0.5);
    best = std::min(best, elapsed / static_cast<double>(read));
  }
  return best;
}

// A failed right operand ends the expression before its operator; the rules around it (a lambda
// body, an else branch, a let body, each inside another infix expression) meet that operator
// again. Each shape nests such a failure once per repetition; the cost of refusing it must grow
// with its length only, from a few levels up to 100 kB (where the nesting bound refuses it).
TEST(ExpressionBadText, RefusalTakesLinearTime) {
  struct Case {
    std::string_view unit;  // repeated
    std::string_view tail;
    size_t few;  // repetitions of the short pair: `few` and 4 * `few`
  };
  const Case cases[] = {
      {"|x|a+(", "t", 3},               // lambda body
      {"if a then b else a+(", "", 3},  // else branch
      {"let {a: 1} in a+(", "", 3},     // let body
      {"not -|x|a+(", "", 3},           // under prefix operators
      {"f(|x|a+(", "", 3},              // call arguments
      {"[|x|a+(", "", 3},               // array elements
      {"{k: |x|a+(", "", 3},            // object members
      {"|x|a.b[0]+(", "", 3},           // after member access and index
      {"[f or |x| f - ]", "[", 3},      // elements left at the operator, then an index
      {"|x||y||z|a*(", "", 2},          // three bodies end at the same operator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit));
    const size_t big = 25000 / c.unit.size();
    const std::pair<size_t, size_t> pairs[] = {{c.few, 4 * c.few}, {big, 4 * big}};
    for (const auto& [n, n4] : pairs) {
      const std::string shorter = repeat(c.unit, n) + std::string(c.tail);
      const std::string longer = repeat(c.unit, n4) + std::string(c.tail);
      ASSERT_LE(longer.size(), 100000u);
      const size_t bytes = std::max<size_t>(10000, 2 * longer.size());
      bool refused = true;
      const double per_byte = seconds_per_byte(shorter, bytes, refused);
      const double per_byte4 = seconds_per_byte(longer, bytes, refused);
      ASSERT_TRUE(refused);
      // Four times the bytes in less than twelve times the time: linear work passes with room for
      // a loaded machine, while quadratic work (4x per byte) or a doubling per level fails.
      ASSERT_LT(per_byte4, 3.0 * per_byte)
          << n << " and " << n4 << " repetitions: " << per_byte * 1e9 << " and " << per_byte4 * 1e9
          << " ns per byte";
    }
  }
}

// Operand failures are remembered for the parse of one text only, and the message a refusal
// reports is the one the grammar gives without that memory.
TEST(ExpressionBadText, MessagesOfNestedOperandFailures) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {repeat("|x|a+(", 3) + "t",
       R"(unexpected token Token { span: "+", pos: 4, kind: Plus } at pos 4, expected ["end of input"])"},
      {repeat("if a then b else a+(", 3),
       R"(unexpected token Token { span: "+", pos: 18, kind: Plus } at pos 18, expected ["end of input"])"},
      {repeat("let {a: 1} in a+(", 3),
       R"(unexpected token Token { span: "+", pos: 15, kind: Plus } at pos 15, expected ["end of input"])"},
      {repeat("f(|x|a+(", 3), R"(unexpected token Plus at pos 6, expected ["Comma"])"},
      {repeat("{k: |x|a+(", 3), R"(unexpected token Plus at pos 8, expected ["Comma"])"},
      {repeat("[f or |x| f - ]", 3) + "[",
       R"(unexpected token Minus at pos 12, expected ["Comma"])"},
      {repeat("|x||y||z|a*(", 3),
       R"(unexpected token Token { span: "*", pos: 10, kind: Asterisk } at pos 10, expected ["end of input"])"},
  };
  for (const Case& c : cases) {
    auto r = parse_expression(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Under a nesting limit, failures met past the limit still end in the overflow, and those met
  // within it in the same message as without the limit.
  struct Limited {
    std::string_view unit;
    size_t n;
    std::string_view message;
  };
  constexpr std::string_view kDepth = "maximum expression complexity reached";
  const Limited limited[] = {
      {"|x|a+(", 2,
       R"(unexpected token Token { span: "+", pos: 4, kind: Plus } at pos 4, expected ["end of input"])"},
      {"|x|a+(", 3, kDepth},
      {"|x|a+(", 6, kDepth},
      {"if a then b else a+(", 2,
       R"(unexpected token Token { span: "+", pos: 18, kind: Plus } at pos 18, expected ["end of input"])"},
      {"if a then b else a+(", 3, kDepth},
      {"f(|x|a+(", 1, R"(unexpected token Plus at pos 6, expected ["Comma"])"},
      {"f(|x|a+(", 2, kDepth},
  };
  std::thread([&limited] {
    set_expression_nesting_limit(5);
    for (const Limited& c : limited) {
      auto r = parse_expression(repeat(c.unit, c.n));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message) << c.unit << " " << c.n;
    }
  }).join();
  set_expression_nesting_limit(std::nullopt);
  // The same operator position in a later text is parsed afresh.
  auto ok = parse_expression("|x|a+(1)");
  ASSERT_TRUE(ok.has_value());
  auto again = parse_expression("|x|a+(");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(
      again.error().message(),
      R"(unexpected token Token { span: "+", pos: 4, kind: Plus } at pos 4, expected ["end of input"])");
}

// A string literal holds UTF-8 only: a byte that starts no well-formed sequence is refused where
// it stands, as U+FFFD, like such a byte outside literals (the language has one quote style).
TEST(ExpressionBadText, StringLiteralsHoldUtf8Only) {
  constexpr std::string_view kBad = "unexpected '\xef\xbf\xbd' at pos ";
  struct Case {
    std::string_view text;
    int bad_at;  // character position of the refused byte; -1: accepted
  };
  const Case cases[] = {
      {"'\xa7'", 1},  // lone continuation byte
      {"'ab\x80 c'", 3},
      {"'it''s \xbf'", 7},        // after a doubled quote
      {"'\xc3' ", 1},             // truncated two-byte sequence
      {"'\xe2\x82'", 1},          // truncated three-byte sequence before the quote
      {"'\xe2\x82", 1},           // ... at the very end of the text
      {"'\xf0\x9f\x98", 1},       // truncated four-byte sequence at the end
      {"'\xc0\xaf'", 1},          // overlong '/'
      {"'\xe0\x80\xaf'", 1},      // overlong '/' in three bytes
      {"'\xf0\x80\x80\xaf'", 1},  // overlong '/' in four bytes
      {"'\xed\xa0\x80'", 1},      // surrogate U+D800
      {"'\xed\xbf\xbf'", 1},      // surrogate U+DFFF
      {"'\xf4\x90\x80\x80'", 1},  // U+110000
      {"'\xf5\x80\x80\x80'", 1},  // lead byte past U+10FFFF
      {"'\xff'", 1},
      {"{'\xa7': 1}", 2},                  // a member key
      {"let {'k\xa7': 1} in 1", 7},        // a let name
      {"'é€😀'", -1},                       // valid multibyte characters
      {"'\xef\xbf\xbd'", -1},              // U+FFFD itself
      {"'\xf4\x8f\xbf\xbf'", -1},          // U+10FFFF
      {"'\xed\x9f\xbf\xee\x80\x80'", -1},  // U+D7FF and U+E000 around the surrogates
      {"{'é': 'ü'}", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    auto tokens = tokenize(c.text);
    auto parsed = parse_expression(c.text);
    if (c.bad_at < 0) {
      ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      // What the text form accepts, the JSON form writes and reads back.
      auto e = into_intermediate(std::move(*parsed));
      ASSERT_TRUE(e.has_value());
      const std::string json = to_json(*e);
      auto back = deserialize_json(json);
      ASSERT_TRUE(back.has_value()) << json << ": " << back.error().message();
      EXPECT_EQ(to_json(*back), json);
      continue;
    }
    const std::string want = std::string(kBad) + std::to_string(c.bad_at) + ", expected []";
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error(), ParseError(UnexpectedChar{U'\uFFFD', uint64_t(c.bad_at), {}}));
    EXPECT_EQ(tokens.error().message(), want);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), want);
  }
}

}  // namespace
}  // namespace oskel::expr
