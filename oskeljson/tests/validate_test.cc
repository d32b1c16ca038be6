/*
 * Checks which documents the ingest validation accepts and which exact error it gives for the
 * others, then tests the grammar steps beneath it directly. Table cases pass a document through
 * `outcome`, which flattens the error chain, and compare it with the text that `refused` builds
 * from the same document and the expected cause. Errors rank in a fixed order that the cases pin
 * down: bad UTF-8 first, then grammar errors, then the ingest rules. The later tests cover nesting
 * depth, shortening of quoted content, damaged input, and the scan record that the grammar
 * functions fill in.
 */
#include <gtest/gtest.h>

#include <string>

#include "oskel/json/grammar.h"
#include "oskel/json/validate.h"

namespace oskel::json {
namespace {

// The full message chain of the validation of one document, or "ok".
std::string outcome(std::string_view doc) {
  auto r = validate_ingested_json_object(doc);
  if (r) return "ok";
  return r.error().full_message();
}

// Both counts are the full size, so this only matches documents short enough to be quoted whole;
// longer ones are covered by the test of the 1000-character cut.
std::string refused(std::string_view doc, std::string_view cause) {
  return "the buffer contains invalid JSON (including " + std::to_string(doc.size()) + " of " +
         std::to_string(doc.size()) + " bytes): `" + std::string(doc) + "`: " + std::string(cause);
}

// nest(2, "1") gives [[1]], and an empty `inner` leaves the innermost array empty.
std::string nest(int n, std::string_view inner) {
  return std::string(static_cast<size_t>(n), '[') + std::string(inner) +
         std::string(static_cast<size_t>(n), ']');
}

TEST(JsonValidation, AcceptsAndRefusesWithExactMessages) {
  struct Case {
    std::string doc;
    std::string cause;  // empty: accepted
  };
  // Several rows break two rules to fix their rank: [1e5] reports the missing object, and an
  // exponent together with a space reports the space. Literals are compared in windows of four
  // bytes and the window's first byte is named, so nul} reports n (110). For false the window
  // starts behind the f, so fals} reports a (97). A repeated member name is accepted, and text
  // made only of spaces counts as ended input, not as whitespace.
  const Case cases[] = {
      {R"({"a":1})", ""},
      {R"({})", ""},
      {R"({"a":"x y"})", ""},
      {R"({"a":[1,-2.5,0,true,false,null,{"b":"\u00e9\n"}],"a":2})", ""},
      {"[1]", "JSON values ingested must be objects"},
      {R"("x")", "JSON values ingested must be objects"},
      {"[1e5]", "JSON values ingested must be objects"},
      {R"({"a": 1})", "JSON values must not use internal whitespace"},
      {R"( {"a":1})", "JSON values must not use internal whitespace"},
      {"{\"a\":1}\n", "JSON values must not use internal whitespace"},
      {R"({"a":1e5})", "JSON values must not use exponential numbers"},
      {R"({"a":1E-3})", "JSON values must not use exponential numbers"},
      {R"({"a":1e5, "b":2})", "JSON values must not use internal whitespace"},
      {R"({"a":1}x)", "unexpected byte 120"},
      {R"({"a":})", "unexpected byte 125"},
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {R"({"a":1,})", "unexpected byte 125"},
      {R"({"a" 1})", "unexpected byte 49"},
      {R"({1:2})", "unexpected byte 49"},
      {R"({"a":[1,]})", "unexpected byte 93"},
      {R"({"a":[,1]})", "unexpected byte 44"},
      {R"({"a":[1 2]})", "unexpected byte 50"},
      {R"({"a":1)", "unexpected end of input"},
      {R"({"a":"x)", "unexpected end of input"},
      {"{\"a\":\"\t\"}", "unexpected byte 9"},
      {R"({"a":"\q"})", "unexpected byte 113"},
      {R"({"a":"\u004"})", "unexpected byte 34"},
      {R"({"a":"\u00G1"})", "unexpected byte 71"},
      {R"({"a":"\ud83d"})", "invalid character"},
      {R"({"a":"\ud83d\u0041"})", "invalid character"},
      {R"({"a":"\ude00\ud83d"})", "invalid character"},
      {R"({"a":"\ud83d\ude00"})", ""},
      {R"({"a":"\u0000"})", ""},
      {R"({"a":nul})", "unexpected byte 110"},
      {R"({"a":fals})", "unexpected byte 97"},
      {R"({"a":fxlse})", "unexpected byte 120"},
      {R"({"a":f})", "unexpected byte 125"},
      {R"({"a":f)", "unexpected end of input"},
      {R"({"a":00})", "unexpected byte 48"},
      {R"({"a":01})", "unexpected byte 48"},
      {R"({"a":-01})", "unexpected byte 48"},
      {R"({"a":1.})", "unexpected byte 46"},
      {R"({"a":.5})", "unexpected byte 46"},
      {R"({"a":-})", "unexpected byte 125"},
      {R"({"a":+1})", "unexpected byte 43"},
      {R"({"a":1ex})", "unexpected end of input"},
      {R"({"a":1e+x})", "unexpected byte 43"},
      {R"({"a":1e+-1})", "unexpected byte 45"},
      {R"({"a":1.2.3})", "unexpected byte 46"},
      {"{\"a\":\f1}", "unexpected byte 12"},
      {"{\"a\":\xC2\xA0"
       "1}",
       "unexpected byte 194"},
      {R"({"a":truex})", "unexpected byte 120"},
  };
  for (const auto& c : cases) {
    const std::string want = c.cause.empty() ? "ok" : refused(c.doc, c.cause);
    EXPECT_EQ(outcome(c.doc), want) << c.doc;
  }
}

// A rule may only be reported once the scan has reached the end of the document, so a broken rule
// met on the way has to be held back until then.
TEST(JsonValidation, ParseErrorTakesPrecedenceOverRules) {
  // Whitespace, not an object, and a grammar error: the grammar error is reported.
  EXPECT_EQ(outcome("[1, 2"), refused("[1, 2", "unexpected end of input"));
}

// An encoding error stands alone: it has no cause and is not wrapped in the message that quotes
// the buffer.
TEST(JsonValidation, BadUtf8IsReportedUnwrapped) {
  // Six bytes of structure and the x come before the bad byte, which puts it at index 7.
  const std::string doc = "{\"a\":\"x\xFFy\"}";
  auto r = validate_ingested_json_object(doc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kUtf8Domain));
  EXPECT_FALSE(r.error().has_cause());
  EXPECT_EQ(r.error().message(), "invalid utf-8 sequence of 1 bytes from index 7");
  // The UTF-8 error wins over a grammar error met earlier in the text, and over bytes outside
  // strings.
  EXPECT_EQ(validate_ingested_json_object("{\"a\":1}x\xFF").error().message(),
            "invalid utf-8 sequence of 1 bytes from index 8");
  // The closing brace cannot continue the character that C3 begins, so this is an invalid
  // sequence, not an incomplete one.
  EXPECT_EQ(validate_ingested_json_object("{\"a\":\xC3}").error().message(),
            "invalid utf-8 sequence of 1 bytes from index 5");
  EXPECT_EQ(validate_ingested_json_object("{\"\xED\xA0\x80\":1}").error().message(),
            "invalid utf-8 sequence of 1 bytes from index 2");
  // Valid multi-byte text in names and values is accepted, also past 16-byte windows.
  EXPECT_TRUE(validate_ingested_json_object("{\"\xC3\xA9t\xC3\xA9\":\"" + std::string(40, 'x') +
                                            "\xF0\x9F\x98\x80\"}"));
  // The text ends after two bytes of a three-byte character, so the sequence is incomplete.
  const std::string cut = "{\"a\":\"\xE2\x82";
  EXPECT_EQ(validate_ingested_json_object(cut).error().message(),
            "incomplete utf-8 byte sequence from index 6");
}

TEST(JsonValidation, DepthLimits) {
  const auto wrap = [](const std::string& v) { return "{\"a\":" + v + "}"; };
  // The object is depth 1, so the member value starts at depth 2.
  EXPECT_EQ(outcome(wrap(nest(94, "1"))), "ok");
  // A value may sit at depth 96 but not at 97. With 94 arrays at depths 2 to 95 the number lands
  // on 96; the 95th array pushes it to 97.
  EXPECT_EQ(outcome(wrap(nest(95, "1"))), refused(wrap(nest(95, "1")), "depth limit reached"));
  // An empty array holds no deeper value, so one more level fits: the 95th array is itself at
  // depth 96.
  EXPECT_EQ(outcome(wrap(nest(95, ""))), "ok");
  EXPECT_EQ(outcome(wrap(nest(96, ""))), refused(wrap(nest(96, "")), "depth limit reached"));
  // The grammar on its own, from depth 1: 95 arrays may hold a value, 96 empty ones may nest.
  for (const auto& [text, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {nest(95, "1"), true},
           {nest(96, "1"), false},
           {nest(96, ""), true},
           {nest(97, ""), false},
           {"{\"a\":" + nest(94, "{}") + "}", true},
           {"{\"a\":" + nest(95, "{}") + "}", false},
           {[] {
              // Whitespace between the brackets must not count as depth, so 96 spaced arrays pass
              // like 96 tight ones.
              std::string t;
              for (int i = 0; i < 96; ++i) t += "[ \n";
              for (int i = 0; i < 96; ++i) t += " ]";
              return t;
            }(),
            true},
       }) {
    JsonScanRecord rec;
    // The last argument is the depth given to the value itself; starting at 1 allows one array
    // more than inside the wrapping object.
    auto r = json_grammar_scan_value(rec, text, 1);
    if (ok) {
      EXPECT_TRUE(r.has_value()) << text;
    } else {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error().kind(), JsonErrorKind::Limit);
      EXPECT_EQ(r.error().message(), "depth limit reached");
    }
  }
}

TEST(JsonValidation, ContentIsCutAtOneThousandCharacters) {
  // This is valid JSON, one array holding a very long number, so the refusal comes from the object
  // rule and not from the grammar.
  std::string ascii = "[" + std::string(1105, '1') + "]";
  ASSERT_EQ(ascii.size(), 1107u);
  auto r = validate_ingested_json_object(ascii);
  ASSERT_FALSE(r);
  const auto* d = r.error().detail<JsonValidationError>();
  ASSERT_NE(d, nullptr);
  // Only the quoted content is shortened; `full_len` keeps the size of the whole document, and the
  // message shows both.
  EXPECT_EQ(d->content.size(), 1000u);
  EXPECT_EQ(d->full_len, 1107u);
  EXPECT_EQ(r.error().message(),
            "the buffer contains invalid JSON (including 1000 of 1107 bytes): `" +
                ascii.substr(0, 1000) + "`");
  EXPECT_EQ(r.error().cause().message(), "JSON values ingested must be objects");

  // The limit counts characters, not bytes, and never splits one: 6 ASCII characters and 994
  // two-byte ones make 1000 characters in 6 + 1988 = 1994 bytes.
  std::string wide = "[\"abcd";  // 6 ASCII bytes, then 1,100 two-byte characters
  for (int i = 0; i < 1100; ++i) wide += "\xC3\xA9";
  wide += "\"";
  // 6 + 2 * 1100 + 1 bytes. The array is never closed, so this time the shortening is seen on a
  // grammar error.
  ASSERT_EQ(wide.size(), 2207u);
  auto w = validate_ingested_json_object(wide);
  ASSERT_FALSE(w);
  const auto* dw = w.error().detail<JsonValidationError>();
  ASSERT_NE(dw, nullptr);
  EXPECT_EQ(dw->content.size(), 1994u);
  EXPECT_EQ(dw->full_len, 2207u);
}

TEST(JsonValidation, CheckWithoutErrorAllocation) {
  EXPECT_TRUE(check_ingested_json_object(R"({"a":1})").accepted());
  const auto o = check_ingested_json_object(R"({"a":1}x)");
  EXPECT_EQ(o.status, JsonValidationOutcome::Status::Refused);
  // The cause is a variant; std::get throws if it holds another alternative, which also fails the
  // test.
  EXPECT_EQ(std::get<JsonGrammarError>(o.cause), JsonGrammarError::unexpected('x'));
}

TEST(JsonValidation, TruncatedAndCorruptedDocumentsGiveErrorValues) {
  const std::string doc =
      R"({"@t":"2024-01-02T03:04:05.678Z","@mt":"User {Name} logged \"in\" from {Ip}","Name":"al\u00e9","Ip":[10,0,0,1],"n":-12.5,"ok":true,"x":null})";
  // The whole document must pass first, otherwise the refusals below would prove nothing about the
  // cuts.
  ASSERT_TRUE(validate_ingested_json_object(doc));
  // The brace that closes the object is the last byte, so every shorter prefix, the empty one
  // included, is unfinished.
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    EXPECT_FALSE(validate_ingested_json_object(doc.substr(0, cut))) << cut;
  }
  for (size_t i = 0; i < doc.size(); ++i) {
    // The values are NUL, space, quote, backslash, both braces and two bytes that are not valid
    // UTF-8 on their own. Each goes into a fresh copy, so exactly one position is overwritten at a
    // time. Some results stay valid, such as a space inside a string value.
    for (int b : {0x00, 0x20, 0x22, 0x5C, 0x7B, 0x7D, 0x80, 0xFF}) {
      std::string bad = doc;
      bad[i] = static_cast<char>(b);
      (void)validate_ingested_json_object(bad);  // must not crash; result may be either
    }
  }
}

TEST(JsonGrammarError, TextsAndDebugForms) {
  EXPECT_EQ(JsonGrammarError::end().message(), "unexpected end of input");
  EXPECT_EQ(JsonGrammarError::unexpected(120).message(), "unexpected byte 120");
  // The offset and length given here do not appear in the message; they only show up in the cause
  // that `to_error` attaches.
  EXPECT_EQ(JsonGrammarError::source_encoding({0, 1}).message(), "invalid UTF8");
  EXPECT_EQ(JsonGrammarError::number_syntax().message(), "invalid decimal format");
  EXPECT_EQ(JsonGrammarError::unicode_literal_syntax().message(), "invalid integer format");
  // This kind and the surrogate one share a message, so telling them apart takes `kind()`.
  EXPECT_EQ(JsonGrammarError::unicode_literal_range().message(), "invalid character");
  EXPECT_EQ(JsonGrammarError::unicode_surrogate_range().message(), "invalid character");
  EXPECT_EQ(JsonGrammarError::limit().message(), "depth limit reached");
  EXPECT_EQ(JsonGrammarError::buffer_too_small(4096).message(),
            "the buffer is too small (needed 4096 bytes)");
  EXPECT_EQ(JsonGrammarError::unexpected(120).debug(), "Unexpected { byte: 120 }");
  EXPECT_EQ(JsonGrammarError::buffer_too_small(7).debug(), "BufferTooSmall { required: 7 }");
  EXPECT_EQ(JsonGrammarError::end().debug(), "End");
  EXPECT_EQ(JsonGrammarError::limit().debug(), "Limit");
  // The first number is the offset and the second the length of the bad sequence, as the cause's
  // text shows.
  const Error e = JsonGrammarError::source_encoding({2, 1}).to_error();
  EXPECT_EQ(e.message(), "invalid UTF8");
  ASSERT_TRUE(e.has_cause());
  EXPECT_EQ(e.cause().message(), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(JsonGrammar, StepsOnTheirOwn) {
  // Escapes: the four bytes behind \u must be UTF-8 on their own.
  auto cut = json_grammar_parse_escape("u000\xC3\xA9");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), JsonErrorKind::SourceEncoding);
  // The pair combines as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, and both escapes are consumed.
  EXPECT_EQ(json_grammar_parse_escape("ud83d\\ude00x")->character, U'\U0001F600');
  EXPECT_EQ(json_grammar_parse_escape("ud83d\\ude00x")->rest, "x");
  // After a high surrogate, anything but a proper low one gives the range error, even when the
  // digits are not hex or another escape follows.
  EXPECT_EQ(json_grammar_parse_escape("ud83d\\uZZZZ").error().kind(),
            JsonErrorKind::UnicodeLiteralRange);
  EXPECT_EQ(json_grammar_parse_escape("ud83d\\n").error().kind(),
            JsonErrorKind::UnicodeLiteralRange);
  EXPECT_EQ(json_grammar_parse_escape("u0").error().kind(), JsonErrorKind::End);
  EXPECT_EQ(json_grammar_parse_escape("").error().kind(), JsonErrorKind::End);
  EXPECT_EQ(json_grammar_parse_escape("/")->character, U'/');

  // Strings: borrowed without escapes, owned with them.
  auto plain = json_grammar_parse_string(R"("abc"rest)");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->text.is_owned());
  EXPECT_EQ(plain->text.view(), "abc");
  EXPECT_EQ(plain->rest, "rest");
  auto esc = json_grammar_parse_string(R"("a\nb\u00e9\ud83d\ude00\\")");
  ASSERT_TRUE(esc);
  EXPECT_TRUE(esc->text.is_owned());
  EXPECT_EQ(esc->text.view(), "a\nb\xC3\xA9\xF0\x9F\x98\x80\\");
  // Three bytes for a, newline and b, two for the accented letter, four for the emoji and one for
  // the backslash.
  EXPECT_EQ(std::string(esc->text.view()).size(), 10u);
  auto zero = json_grammar_parse_string(R"("\u0000")");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->text.view(), std::string_view("\0", 1));

  // Whitespace: only the four JSON bytes.
  JsonScanRecord rec;
  EXPECT_EQ(json_grammar_scan_whitespace(rec, " \t\r\nx"), "x");
  // A mark, not a count: four bytes in one run give 1, and so do the two separate runs around null
  // further down.
  EXPECT_EQ(rec.whitespace, 1);
  JsonScanRecord rec2;
  EXPECT_EQ(json_grammar_scan_whitespace(rec2, "\fx"), "\fx");
  EXPECT_EQ(rec2.whitespace, 0);

  // Literals compare four bytes and name the window's first byte.
  EXPECT_EQ(json_grammar_scan_literal("nulL", "null").error(), JsonGrammarError::unexpected('n'));
  EXPECT_EQ(json_grammar_scan_literal("", "null").error(), JsonGrammarError::end());
  EXPECT_EQ(*json_grammar_scan_literal("null,", "null"), ",");

  // The scan notes the kind of the first value and leaves the rest.
  JsonScanRecord r3;
  // Whitespace behind the value is consumed along with that before it, so nothing is left.
  EXPECT_EQ(*json_grammar_scan_value(r3, " null ", 1), "");
  EXPECT_EQ(r3.kind, 0);
  EXPECT_EQ(r3.whitespace, 1);
  JsonScanRecord r4;
  // Trailing bytes are no error for the value scan. A caller that wants a whole document must pass
  // the remainder to `json_expect_end`, which refuses the x.
  EXPECT_EQ(*json_grammar_scan_value(r4, "truex", 1), "x");
  EXPECT_EQ(r4.kind, 1);
  EXPECT_EQ(json_expect_end("x").error(), JsonGrammarError::unexpected('x'));
}

}  // namespace
}  // namespace oskel::json
