// The value, whitespace and literal steps of the complete-grammar reader, both forms.

#include <gtest/gtest.h>

#include <string>

#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

using json::JsonErrorKind;

// "value|rest" for a value read, "error: <debug>" for a failure.
std::string step(std::string_view in, uint32_t depth = 1) {
  auto r = json_grammar_parse_value(in, depth);
  if (!r) return "error: " + r.error().debug();
  // The value is written back in compact form, so the blank inside [1, "a"] is gone from the
  // result, and the blank before a following x is missing too, because the value step skips
  // whitespace after the value before it hands over the rest.
  return write_json_string(r->value) + "|" + std::string(r->rest);
}

// Unlike step, this reads the input as exactly one value, so a byte left after it is an error
// instead of a rest. The result therefore has no bar.
std::string whole(std::string_view in) {
  auto r = json_grammar_parse_complete(in);
  if (!r) return "error: " + r.error().debug();
  return write_json_string(*r);
}

// Writes open n times, then inner, then close n times. The depth reached depends on what open
// holds: [{"k": adds two levels per repeat, so 47 repeats around [] come to 95 levels.
std::string nested(size_t n, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < n; ++i) s += close;
  return s;
}

TEST(JsonValueStepsTest, ValueStep) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A failed literal reports the byte where its matching began, not the one that differs. nulL
  // gives 110, its n, while falze gives 97, the a, since the f has been passed by then. That is
  // also why f alone is End but fa is Unexpected. Form feed and the no-break space do not count as
  // whitespace, and the latter is reported by its first byte, 194. The number -0.50 keeps its last
  // zero.
  const Case cases[] = {
      {"", "error: End"},
      {" \t\r\n", "error: End"},
      {" \t\r\nnull \n\r\t", "null|"},
      {"\fnull", "error: Unexpected { byte: 12 }"},
      {"\xC2\xA0null", "error: Unexpected { byte: 194 }"},
      {"+1", "error: Unexpected { byte: 43 }"},
      {".5", "error: Unexpected { byte: 46 }"},
      {"]", "error: Unexpected { byte: 93 }"},
      {"}", "error: Unexpected { byte: 125 }"},
      {"N", "error: Unexpected { byte: 78 }"},
      {"truex", "true|x"},
      {"false ,", "false|,"},
      {"nul", "error: Unexpected { byte: 110 }"},
      {"nulL", "error: Unexpected { byte: 110 }"},
      {"f", "error: End"},
      {"fa", "error: Unexpected { byte: 97 }"},
      {"fals", "error: Unexpected { byte: 97 }"},
      {"falze", "error: Unexpected { byte: 97 }"},
      {"[1, \"a\"] x", "[1,\"a\"]|x"},
      {"-0.50 ", "-0.50|"},
      {"\"\\uD800\"", "error: UnicodeLiteralRange"},
      {"\"\\uDC00\\uD800\"", "error: UnicodeSurrogateRange"},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\"|"},
  };
  for (const Case& c : cases) {
    std::string got = step(c.in);
    // The two range errors carry a cause; only their variant names are compared here.
    if (got.starts_with("error: Unicode")) got = got.substr(0, got.find('('));
    EXPECT_EQ(got, c.want) << c.in;
  }
  // The value step takes the same text and leaves x as the rest; here that x, byte 120, is the
  // error.
  EXPECT_EQ(whole("truex"), "error: Unexpected { byte: 120 }");
  EXPECT_EQ(whole(" true "), "true");
  // The limit comes first: even an empty input at depth 97 fails with it.
  EXPECT_EQ(step("", 97), "error: Limit");
  // Depth 96 is the last one at which a value is still read.
  EXPECT_EQ(step("1", 96), "1|");
}

TEST(JsonValueStepsTest, StringForms) {
  struct Case {
    std::string in;
    Kind kind;
    bool needs_escape;
    // The text after its escapes are decoded; its length, not that of the input, decides between
    // the inline and the owned form.
    std::string text;
  };
  // The last two rows sit on either side of the inline limit: 14 x's and a tab decode to 15 bytes
  // and stay inline, 15 x's and a tab make 16 and do not.
  const Case cases[] = {
      {"\"plain\"", Kind::StrView, false, "plain"},
      {"\"" + std::string(100, 'p') + "\"", Kind::StrView, false, std::string(100, 'p')},
      {"\"a\\nb\"", Kind::InlineStr, true, "a\nb"},
      {"\"" + std::string(14, 'x') + "\\t\"", Kind::InlineStr, true, std::string(14, 'x') + "\t"},
      {"\"" + std::string(15, 'x') + "\\t\"", Kind::Str, true, std::string(15, 'x') + "\t"},
  };
  for (const Case& c : cases) {
    auto r = json_grammar_parse_value(c.in, 1);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->value.as_str(), c.text) << c.in;
    EXPECT_EQ(r->value.needs_escape(), c.needs_escape) << c.in;
    if (c.text.size() <= 15) {
      EXPECT_EQ(r->value.kind(), c.kind) << c.in;
    } else {
      // Past 15 bytes the form follows from the escape alone: the 100 p's remain a view of the
      // input, while decoded text needs storage of its own.
      EXPECT_EQ(r->value.kind(), c.needs_escape ? Kind::Str : Kind::StrView) << c.in;
    }
  }
  // A string without escapes borrows the input.
  const std::string in = "\"borrowed\"";
  auto r = json_grammar_parse_value(in, 1);
  ASSERT_TRUE(r);
  // The view starts one byte in, past the opening quote. The input must therefore outlive the
  // value read from it.
  EXPECT_EQ(r->value.as_str().data(), in.data() + 1);
}

TEST(JsonValueStepsTest, NestingLimit) {
  struct Case {
    std::string in;
    bool ok;
  };
  // The outermost value stands at depth 1 and a scalar takes a level like any container. So 96
  // empty arrays pass, but 96 arrays around a 1 put that 1 at depth 97 and fail.
  const Case cases[] = {
      {nested(96, "[", "]"), true},
      {nested(97, "[", "]"), false},
      {nested(95, "[", "]", "1"), true},
      {nested(96, "[", "]", "1"), false},
      {nested(95, "{\"a\":", "}", "{}"), true},
      {nested(96, "{\"a\":", "}", "{}"), false},
      {nested(47, "[{\"k\":", "}]", "[]"), true},
      {nested(48, "[ { \"k\" : ", " } ]", "[]"), false},
      {nested(96, " [ ", " ] "), true},
  };
  for (const Case& c : cases) {
    auto r = json_grammar_parse_complete(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (!r) {
      EXPECT_EQ(r.error().kind(), JsonErrorKind::Limit) << c.in;
      EXPECT_EQ(r.error().message(), "depth limit reached");
    }
  }
}

TEST(JsonValueStepsTest, WhitespaceAndLiteralSteps) {
  EXPECT_EQ(json::json_grammar_skip_whitespace(" \t\r\n\fx"), "\fx");
  EXPECT_EQ(json::json_grammar_skip_whitespace("  "), "");
  struct Case {
    std::string in;
    // Whether whitespace stands between tokens; a blank inside a string, as in the key "a b", does
    // not count.
    bool whitespace;
  };
  const Case cases[] = {
      {"null", false}, {"null ", true}, {" null", true}, {"[1,\n2]", true}, {"{\"a b\":1}", false}};
  for (const Case& c : cases) {
    // A fresh record for each case, so that whitespace noted in one cannot show up in the next.
    json::JsonScanRecord rec;
    auto r = json::json_grammar_scan_value(rec, c.in, 1);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(rec.whitespace != 0, c.whitespace) << c.in;
  }
  EXPECT_EQ(json::json_grammar_scan_literal("nullx", "null").value(), "x");
  // A cut-off literal is not End: the reported byte is the first of the input, 110 for n, even
  // though it matched. Empty input has no such byte and gives End.
  EXPECT_EQ(json::json_grammar_scan_literal("nu", "null").error().debug(),
            "Unexpected { byte: 110 }");
  EXPECT_EQ(json::json_grammar_scan_literal("", "null").error().debug(), "End");
}

TEST(JsonValueStepsTest, ErrorTexts) {
  struct Case {
    json::JsonGrammarError error;
    std::string message;
    // Left empty where the debug text is not compared.
    std::string debug;
  };
  const Case cases[] = {
      {json::JsonGrammarError::end(), "unexpected end of input", "End"},
      {json::JsonGrammarError::unexpected(120), "unexpected byte 120", "Unexpected { byte: 120 }"},
      {json::JsonGrammarError::limit(), "depth limit reached", "Limit"},
      {json::JsonGrammarError::buffer_too_small(1234),
       "the buffer is too small (needed 1234 bytes)", "BufferTooSmall { required: 1234 }"},
      {json::JsonGrammarError::number_syntax(), "invalid decimal format", ""},
      {json::JsonGrammarError::unicode_literal_syntax(), "invalid integer format", ""},
      {json::JsonGrammarError::unicode_literal_range(), "invalid character", ""},
      {json::JsonGrammarError::unicode_surrogate_range(), "invalid character", ""},
  };
  // The cause-carrying variants show their cause by position; a bad UTF-8 cause is kept in the
  // chain.
  const auto bad = json::JsonGrammarError::source_encoding(json::Utf8Error{2, 1});
  EXPECT_EQ(bad.message(), "invalid UTF8");
  EXPECT_EQ(bad.debug(), "SourceEncoding(Utf8Error { valid_up_to: 2, error_len: Some(1) })");
  // A length of 0 stands for no known error length and is shown as None, where the 1 above is
  // shown as Some(1).
  EXPECT_EQ(json::JsonGrammarError::source_encoding(json::Utf8Error{5, 0}).debug(),
            "SourceEncoding(Utf8Error { valid_up_to: 5, error_len: None })");
  EXPECT_EQ(bad.to_error().cause().message(), "invalid utf-8 sequence of 1 bytes from index 2");
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
    // Turning it into the general error must keep the message unchanged.
    EXPECT_EQ(c.error.to_error().message(), c.message);
  }
}

}  // namespace
}  // namespace oskel::value
