// Arrays and objects of the complete-grammar readers: the value-building parser and the scanner
// that only checks the text and notes whitespace and the outermost kind.

#include <gtest/gtest.h>

#include "oskel/json/grammar.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

// Folds success and failure into one string, so a table row can hold either outcome. A success is
// written back out as JSON, so expected texts are in the writer's form: `{ "a" : 1 }` comes back
// as `{"a":1}`.
std::string parsed(std::string_view text) {
  auto r = json_grammar_parse_complete(text);
  if (!r) return "error: " + r.error().message();
  return write_json_string(*r);
}

// The scanner may stop before the end of the text, so leftover input is turned into an error that
// no row expects. The caller supplies the record and reads the notes from it afterwards.
std::string scanned(std::string_view text, json::JsonScanRecord& rec) {
  auto r = json::json_grammar_scan_value(rec, text, 1);
  if (!r) return "error: " + r.error().message();
  if (!r->empty()) return "error: rest";
  return "ok";
}

TEST(JsonContainersTest, ParserAndScannerAgree) {
  struct Case {
    const char* text;
    const char* want;  // the parser's result; the scanner gives "ok" or the same error
  };
  // Byte numbers in the messages are decimal character codes: 93 is `]`, so `[1,]` fails at the
  // bracket and not at the comma. A repeated key keeps its last value, and keys come out in byte
  // order whatever the input order, so `B` precedes `a` and `a` precedes `ab`.
  const Case cases[] = {
      {"[]", "[]"},
      {"[ ]", "[]"},
      {"{}", "{}"},
      {"{ }", "{}"},
      {"[1,]", "error: unexpected byte 93"},
      {"[,1]", "error: unexpected byte 44"},
      {"[1 2]", "error: unexpected byte 50"},
      {"[1", "error: unexpected end of input"},
      {"[", "error: unexpected end of input"},
      {"[ ", "error: unexpected end of input"},
      {R"({"a":1,})", "error: unexpected byte 125"},
      {R"({"a" 1})", "error: unexpected byte 49"},
      {R"({"a":1 "b":2})", "error: unexpected byte 34"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":3,"a":2})", R"({"a":2,"b":3})"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"B":1,"ab":2,"a":3})", R"({"B":1,"a":3,"ab":2})"},
      {R"({"a")", "error: unexpected end of input"},
      {R"({"a":)", "error: unexpected end of input"},
      {R"({1:2})", "error: unexpected byte 49"},
      {R"( { "a" : [ 1 , { } ] } )", R"({"a":[1,{}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), c.want) << c.text;
    json::JsonScanRecord rec;
    // The scanner builds no value to write back, so every successful row reduces to "ok", while
    // error rows must match the parser's message exactly.
    const std::string want_scan = std::string(c.want).starts_with("error") ? c.want : "ok";
    EXPECT_EQ(scanned(c.text, rec), want_scan) << c.text;
  }
}

TEST(JsonContainersTest, ScannerNotesWhitespaceAndTheOutermostKind) {
  struct Case {
    const char* text;
    uint8_t whitespace;
    uint8_t kind;
  };
  // Whitespace at any depth sets the flag, as the space inside `[{"a": 1}]` shows. Nested
  // containers must not overwrite the kind: 4 stays for an outer array and 5 for an outer object.
  const Case cases[] = {
      {"[]", 0, 4},
      {"[ ]", 1, 4},
      {"{}", 0, 5},
      {"{ }", 1, 5},
      {R"({"a":[1]})", 0, 5},
      {R"([{"a":1}])", 0, 4},
      {R"([{"a": 1}])", 1, 4},
  };
  for (const auto& c : cases) {
    json::JsonScanRecord rec;
    ASSERT_EQ(scanned(c.text, rec), "ok") << c.text;
    EXPECT_EQ(rec.whitespace, c.whitespace) << c.text;
    EXPECT_EQ(rec.kind, c.kind) << c.text;
  }
}

TEST(JsonContainersTest, DepthLimitAtNinetySixLevels) {
  const auto nest = [](int n, std::string_view inner) {
    return std::string(static_cast<size_t>(n), '[') + std::string(inner) +
           std::string(static_cast<size_t>(n), ']');
  };
  struct Case {
    int arrays;
    const char* inner;
    bool accepted;
  };
  // A scalar takes up a level just as a container does. 95 arrays around `1` make 96 levels and
  // pass; 96 arrays around it make 97 and fail, though 96 arrays with nothing inside pass. An
  // object with a member adds two, so 94 arrays is the most that fits around it.
  const Case cases[] = {{95, "1", true}, {96, "1", false},         {96, "", true},
                        {97, "", false}, {95, "{\"a\":1}", false}, {94, "{\"a\":1}", true}};
  for (const auto& c : cases) {
    const std::string text = nest(c.arrays, c.inner);
    EXPECT_EQ(parsed(text).starts_with("error"), !c.accepted) << c.arrays << c.inner;
    if (!c.accepted) {
      EXPECT_EQ(parsed(text), "error: depth limit reached");
    }
    json::JsonScanRecord rec;
    EXPECT_EQ(scanned(text, rec), c.accepted ? "ok" : "error: depth limit reached");
  }
}

TEST(JsonContainersTest, ContainerStepsFromTheirBracket) {
  struct Case {
    bool object;
    const char* text;
    const char* want;
  };
  // Each step insists on its own opening bracket: 123 is `{` and 91 is `[`. Unlike the complete
  // parser, it accepts text after the closing bracket and hands it back.
  const Case cases[] = {
      {false, "", "error: unexpected end of input"},
      {false, "{}", "error: unexpected byte 123"},
      {true, "", "error: unexpected end of input"},
      {true, "[]", "error: unexpected byte 91"},
      {false, "[1,2] tail", "[1,2]"},
      {true, R"({"x":"y"} tail)", R"({"x":"y"})"},
  };
  for (const auto& c : cases) {
    auto r = c.object ? json_grammar_parse_object(c.text, 2) : json_grammar_parse_array(c.text, 2);
    EXPECT_EQ(r ? write_json_string(r->value) : "error: " + r.error().message(), c.want) << c.text;
    if (r) {
      // The space before `tail` is gone, so the step also consumes whitespace that follows the
      // closing bracket.
      EXPECT_EQ(r->rest, "tail");
      EXPECT_EQ(r->value.kind(), c.object ? Kind::Object : Kind::Array);
    }
  }
  // A failure part-way releases the members already built (owned, escaped strings here).
  EXPECT_EQ(parsed(R"({"a\n":"a long escaped string\n value","b":[ "x\t" , 1)"),
            "error: unexpected end of input");
}

}  // namespace
}  // namespace oskel::value
