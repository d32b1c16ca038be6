// The stored form of CLEF members: the texts the check takes are exactly those that reading and
// writing them again leaves as they are, and the export's text of a stored event is the same
// whether it comes from the stored bytes or from the value tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json_member_texts.h"
#include "oskel/json/validate.h"
#include "oskel/tl/clef/clef_document.h"
#include "oskel/tl/clef/stored_form.h"
#include "oskel/tl/data/export_event_text.h"
#include "stored_form_reference.h"

namespace oskel::tl {
namespace {

// Whether the text is taken and written as it is.
bool stored_form(std::string_view text) {
  std::vector<StoredFormMember> members;
  std::string out;
  if (!append_stored_form_members(text, {}, out, members)) return false;
  if (out.empty()) return text == "{}";
  out[0] = '{';
  return out + "}" == text;
}

// The text written for one taken, or "refused".
std::string written(std::string_view text) {
  std::vector<StoredFormMember> members;
  std::string out;
  if (!append_stored_form_members(text, {}, out, members)) return "refused";
  if (out.empty()) return "{}";
  out[0] = '{';
  return out + "}";
}

TEST(ClefStoredForm, TextsTakenAsTheyAre) {
  const std::string_view taken[] = {
      "{}",
      R"({"a":1})",
      R"({"b":1,"a":2})",  // top-level members in any order
      R"({"a":[],"b":{},"c":[[{}]],"d":null,"e":true,"f":false})",
      R"({"o":{"":1,"A":2,"a":3,"aa":4,"b":5,"é":6}})",
      R"({"s":"q \"x\" \\ \n\t\r\b\f\u0001\u001f é 😀 /"})",
      "{\"s\":\"\x7f\"}",
      R"({"a\"b":1,"a\\b":2,"\u0001":3})",
      R"({"n":[0,-1,18446744073709551616,-9223372036854775809,1.5,100.0,0.0,-0.0,0.000001]})",
      R"({"n":[123456789012345.6,1234567890123456.8,12345678901234568.0,9007199254740992.0]})",
      R"({"n":0.1,"m":-0.5,"l":10.25})",
  };
  for (std::string_view t : taken) EXPECT_TRUE(stored_form(t)) << t;
}

TEST(ClefStoredForm, NestedObjectsAndNumbersAreWrittenInTheStoredForm) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"o":{"b":1,"a":2}})", R"({"o":{"a":2,"b":1}})"},
      {R"({"o":{"a":1,"a":2}})", R"({"o":{"a":2}})"},
      {R"({"o":{"z":{"y":1,"x":[{"b":1,"a":{"d":1,"c":2}}]},"a":{"a":1,"a":{}},"m":3,"a":-0}})",
       R"({"o":{"a":0,"m":3,"z":{"x":[{"a":{"c":2,"d":1},"b":1}],"y":1}}})"},
      {R"({"Request":{"Host":"api-1","Client":{"Ip":"10.1.2.3"}},"x":1})",
       R"({"Request":{"Client":{"Ip":"10.1.2.3"},"Host":"api-1"},"x":1})"},
      {R"({"n":[-0,1.50,0.00,1e3,1E3,1.5e0,2.5E-8,1e-400,-1e-400,12345678901234567.5]})",
       R"({"n":[0,1.5,0.0,1000.0,1000.0,1.5,0.000000025,0.0,-0.0,12345678901234568.0]})"},
      {R"({"n":9007199254740993.0,"m":1234567890123456.7,"k":123.4560})",
       R"({"n":9007199254740992.0,"m":1234567890123456.8,"k":123.456})"},
      // More members than are put in order by insertion, once with a name repeated.
      {R"({"o":{"q":17,"p":16,"o":15,"n":14,"m":13,"l":12,"k":11,"j":10,"i":9)"
       R"(,"h":8,"g":7,"f":6,"e":5,"d":4,"c":3,"b":2,"a":1}})",
       R"({"o":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7)"
       R"(,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17}})"},
      {R"({"o":{"b":0,"q":17,"p":16,"o":15,"n":14,"m":13,"l":12,"k":11,"j":10,"i":9)"
       R"(,"h":8,"g":7,"f":6,"e":5,"d":4,"c":3,"b":2,"a":1}})",
       R"({"o":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7)"
       R"(,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.text), c.expected) << c.text;
}

TEST(ClefStoredForm, TextsLeftToTheValueTree) {
  const std::string_view refused[] = {
      "",
      "{",
      "}",
      "[]",
      R"({"a":1} )",
      R"( {"a":1})",
      R"({"a": 1})",
      R"({"a":1,})",
      R"({"a":1}{})",
      R"({"a":1,"a":2})",
      R"({"a":1,"b":2,"a":3})",
      // An escaped nested name.
      R"({"o":{"a\"":1}})",
      R"({"o":{"b":1,"a\"":1}})",
      // Escapes the escaper does not write.
      R"({"s":"\/"})",
      R"({"s":"\u00e9"})",
      R"({"s":"\u0041"})",
      R"({"s":"\u001F"})",
      R"({"s":"\u000a"})",
      R"({"s":"\u0008"})",
      R"({"s":"\u007f"})",
      R"({"s":"\ud83d\ude00"})",
      R"({"s":"\x"})",
      R"({"s":"\u00"})",
      R"({"o":{"b":1,"a":"\/"}})",
      // Bytes that are no text.
      "{\"s\":\"\x01\"}",
      "{\"s\":\"\xff\"}",
      "{\"s\":\"\xc3\"}",
      "{\"s\":\"\xed\xa0\x80\"}",
      "{\"s\":\"abc",
      "{\"s\":\"abcdefghijklmnopqrstuvwxyz",
      // Numbers that are no JSON or too large for a double.
      R"({"n":01})",
      R"({"n":1.})",
      R"({"n":.5})",
      R"({"n":+1})",
      R"({"n":-})",
      R"({"n":1e})",
      R"({"n":1e+})",
      R"({"n":1e400})",
      R"({"o":{"b":1,"a":1e400}})",
      // Literals and other bytes.
      R"({"n":tru})",
      R"({"n":nul})",
      R"({"n":True})",
      R"({"n":x})",
      R"({n:1})",
      R"({"a"1})",
      R"({"o":{"b":1,"a":[1 ]}})",
  };
  for (std::string_view t : refused) EXPECT_EQ(written(t), "refused") << t;

  // Nesting: the top-level object and 63 more levels are followed, a deeper text is refused.
  auto nested = [](int depth) {
    std::string s = "{\"v\":";
    for (int i = 1; i < depth; ++i) s += "[";
    s += "1";
    for (int i = 1; i < depth; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(stored_form(nested(64)));
  EXPECT_EQ(written(nested(65)), "refused");
}

TEST(ClefStoredForm, MembersKeepTheirTextAndOrder) {
  std::vector<StoredFormMember> members;
  std::string out = "x";
  ASSERT_TRUE(append_stored_form_members(
      R"({"b":"x","a\"":[1,{"k":2}],"@t":"t","c":{"b":1,"a":2}})", "@t", out, members));
  EXPECT_EQ(out, R"(x,"b":"x","a\"":[1,{"k":2}],"c":{"a":2,"b":1})");
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "b");
  EXPECT_EQ(members[0].value, R"("x")");
  EXPECT_TRUE(members[0].plain_string);
  EXPECT_EQ(members[1].name, R"(a\")");
  EXPECT_EQ(members[1].value, R"([1,{"k":2}])");
  EXPECT_FALSE(members[1].plain_string);
  EXPECT_EQ(members[2].name, "@t");
  EXPECT_EQ(members[2].value, R"("t")");
  EXPECT_EQ(members[3].value, R"({"b":1,"a":2})");
  out.clear();
  ASSERT_TRUE(append_stored_form_members(R"({"s":"a\nb","@t":{"b":1,"a":2}})", "@t", out, members));
  EXPECT_FALSE(members[0].plain_string);
  EXPECT_EQ(out, R"(,"s":"a\nb")");
}

// Random documents near the stored form: strings with every kind of escape, numbers with and
// without their shortest digits, objects with names out of order and repeated.
class NearStoredForm {
 public:
  explicit NearStoredForm(std::uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string s = "{";
    const int n = pick(8);
    static constexpr std::string_view kTopNames[] = {
        "@l", "@mt", "@m", "@x", "@st", "@t", "a", "b", "Name", "é", R"(q\")", "a\\b", "@i"};
    for (int i = 0; i < n; ++i) {
      if (i != 0) s += ',';
      const std::string_view name = kTopNames[pick(std::size(kTopNames))];
      // "@t" is rare: the export takes it as the event's own timestamp.
      s += '"';
      s += (name == "@t" && pick(4) != 0) ? std::string_view("t") : name;
      s += "\":";
      s += value(0);
    }
    return s + "}";
  }

 private:
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }

  std::string value(int depth) {
    switch (pick(depth > 3 ? 3 : 6)) {
      case 0: return string();
      case 1: return number();
      case 2: {
        static constexpr std::string_view kLiterals[] = {"true", "false", "null"};
        return std::string(kLiterals[pick(3)]);
      }
      case 3: return object(depth + 1);
      case 4: {
        std::string s = "[";
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i != 0) s += ',';
          s += value(depth + 1);
        }
        return s + "]";
      }
      default: return string();
    }
  }

  std::string object(int depth) {
    static constexpr std::string_view kNames[] = {"", "A", "a", "aa", "b", "z", "é", "@st"};
    std::vector<std::string_view> names;
    const int n = pick(5);
    for (int i = 0; i < n; ++i) names.push_back(kNames[pick(std::size(kNames))]);
    // Mostly in the stored order, as the ingest writes them.
    if (pick(3) != 0) {
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    std::string s = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) s += ',';
      s += '"';
      s += names[i];
      s += "\":";
      s += value(depth);
    }
    return s + "}";
  }

  std::string string() {
    static constexpr std::string_view kPieces[] = {
        "plain",
        "0123456789abcdefghij",
        "\\\"",
        "\\\\",
        "\\n",
        "\\t",
        "\\r",
        "\\b",
        "\\f",
        "\\u0001",
        "\\u001f",
        "\\u001F",
        "\\u0008",
        "\\/",
        "\\u00e9",
        "\\u0041",
        "é",
        "😀",
        "\\ud83d\\ude00",
        "\x7f",
        " ",
        "{x}",
        "\\u007f",
        "中文",
    };
    std::string s = "\"";
    const int n = pick(5);
    for (int i = 0; i < n; ++i) s += kPieces[pick(std::size(kPieces))];
    return s + "\"";
  }

  std::string number() {
    static constexpr std::string_view kTokens[] = {
        "0",
        "-0",
        "1",
        "-7",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1.5",
        "1.50",
        "100.0",
        "0.0",
        "-0.0",
        "0.1",
        "0.10",
        "1e3",
        "2.5E-8",
        "123456789012345.6",
        "1234567890123456.7",
        "9007199254740993.0",
        "0.000001",
        "12345678901234567.0",
        "267.245",
        "1e-400",
        "5e-324",
        "1.7976931348623157e308",
        "0.30000000000000004",
        "123.4560",
        "1.0e1",
    };
    if (pick(3) != 0) return std::string(kTokens[pick(std::size(kTokens))]);
    // A random double written with a random number of digits, plain or not.
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    char buf[64];
    const int digits = 1 + pick(17);
    const int n = pick(2) == 0 ? std::snprintf(buf, sizeof buf, "%.*f", digits % 10, d(rng_))
                               : std::snprintf(buf, sizeof buf, "%.*g", digits, d(rng_));
    return std::string(buf, static_cast<std::size_t>(n));
  }

  std::mt19937 rng_;
};

// The top-level member texts of a compact object, those after the first in name order.
std::vector<std::string> members_after_first(std::string_view line) {
  std::vector<std::string> out = testing::top_level_members(line);
  if (!out.empty()) std::sort(out.begin() + 1, out.end());
  return out;
}

TEST(ClefStoredForm, PlainDoubleTextsAsTheReference) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.5,
                                0.1,
                                100.0,
                                1e21,
                                1e-7,
                                267.245,
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::epsilon(),
                                9007199254740993.0,
                                18446744073709551616.0};
  std::mt19937_64 rng(41);
  for (int i = 0; i < 20000; ++i) {
    // Any bit pattern that is a finite double, so every exponent is met.
    const std::uint64_t bits = rng();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
  }
  for (const double d : values) {
    const std::string expected = testing::reference_detail::reference_plain_double_text(d);
    ASSERT_EQ(plain_double_text(d), expected);
    char text[kPlainDoubleTextMax];
    ASSERT_EQ(std::string_view(text, plain_double_text(d, text)), expected);
  }
}

// What the scanner writes, refuses and lists, set apart or not, byte for byte as the reference
// scanner that checks a value before writing it again.
void expect_as_the_reference(std::string_view text) {
  for (const std::string_view set_apart : {std::string_view(), std::string_view("@t")}) {
    std::vector<StoredFormMember> members;
    std::vector<StoredFormMember> reference_members;
    std::string out = "p";
    std::string reference_out = "p";
    const bool taken = append_stored_form_members(text, set_apart, out, members);
    const bool reference_taken = testing::reference_append_stored_form_members(
        text, set_apart, reference_out, reference_members);
    ASSERT_EQ(taken, reference_taken) << text << " set apart: " << set_apart;
    if (!taken) continue;
    ASSERT_EQ(out, reference_out) << text << " set apart: " << set_apart;
    ASSERT_EQ(members.size(), reference_members.size()) << text;
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].name, reference_members[i].name) << text;
      EXPECT_EQ(members[i].value, reference_members[i].value) << text;
      EXPECT_EQ(members[i].plain_string, reference_members[i].plain_string) << text;
    }
  }
}

TEST(ClefStoredForm, WritesAsTheReferenceScanner) {
  const std::string_view cases[] = {
      "{}",
      "",
      "{",
      "{}x",
      "[]",
      R"({"@t":"x"})",
      R"({"@t":{"b":1,"a":-0}})",
      R"({"@t":{"b":1,"a":2},"x":1})",
      R"({"x":1,"@t":[1.50,{"b":1,"a":2}]})",
      R"({"x":1,"@t":"t","y":{"b":1,"a":2}})",
      R"({"a\"b":1,"a\\b":{"b":1,"a":2},"\u0001":-0})",
      R"({"a":1,"a":2})",
      R"({"@t":"x","@t":"y"})",
      R"({"o":{"a":1,"a":2,"a":{"y":1,"x":2}}})",
      R"({"o":{"a\"":1}})",
      R"({"o":{"b":1,"a\"":1}})",
      R"({"o":{"b":1,"a":2)",
      R"({"o":{"b":1,"a":2},})",
      R"({"o":{"b":1,"a":2 }})",
      R"({"o":{"b":1,"a":1e999}})",
      R"({"o":{"b":1e3,"a":{"d":[1.50,{"f":-0,"e":0.10}],"c":2}},"p":[{"b":1,"a":2}]})",
      R"({"Request":{"Host":"api-1","Client":{"Ip":"10.1.2.3"}},"Tags":["a"],"n":1.250})",
      R"({"s":"\ud83d","t":"é","u":"\u00e9"})",
      "{\"s\":\"\xff\"}",
      "{\"o\":{\"b\":\"\xc3\xa9\",\"a\":\"\xc3\"}}",
      "{\"o\":{\"b\":1,\"a\":2}}\xff",
  };
  for (std::string_view c : cases) expect_as_the_reference(c);

  // Every order of the members of a nested object, with a member repeated and an object inside.
  std::vector<std::string> pieces = {R"("c":{"y":1,"x":-0})", R"("a":1.50)", R"("b":"x")",
                                     R"("a":[2])", R"("d":{})"};
  std::sort(pieces.begin(), pieces.end());
  do {
    std::string nested;
    for (const std::string& p : pieces) nested += (nested.empty() ? "" : ",") + p;
    expect_as_the_reference(R"({"@t":"t","o":{)" + nested + R"(},"z":0})");
    expect_as_the_reference("{" + nested + "}");
  } while (std::next_permutation(pieces.begin(), pieces.end()));

  NearStoredForm gen(7151);
  for (int i = 0; i < 20000; ++i) {
    std::string document = gen.document();
    expect_as_the_reference(document);
    // And cut short, in a buffer of its own length: no scanner may read past its end.
    const std::size_t n = document.size() * 2 / 3;
    const auto cut = std::make_unique<char[]>(n);
    std::memcpy(cut.get(), document.data(), n);
    expect_as_the_reference(std::string_view(cut.get(), n));
  }
}

// Texts of every length around the 16- and 64-byte steps the scanner reads strings by, with the
// quotation marks at every offset in them: plain ASCII, valid and invalid UTF-8, and one byte that
// makes the text read string by string (an escape, a control byte, a bad byte) before, inside or
// after a long string.
TEST(ClefStoredForm, StringsAtEveryOffsetAsTheReference) {
  const std::string_view spoilers[] = {"",         "\\n",  "\\u0001", "\x01",
                                       "\xc3\xa9", "\xc3", "\xff",    "\xe2\x82\xac"};
  for (std::size_t length = 0; length <= 140; ++length) {
    const std::string run(length, 'x');
    for (const std::string_view spoiler : spoilers) {
      const std::string s(spoiler);
      expect_as_the_reference(R"({"a":")" + run + s + R"(","b":{"d":"e","c":[")" + run + R"("]}})");
      expect_as_the_reference(R"({")" + run + R"(":")" + s + run + R"(","n":1.50})");
      expect_as_the_reference(R"({"a":")" + run + R"(")" + s + "}");
      expect_as_the_reference(R"({"a":")" + run + s);
      expect_as_the_reference(R"({"a":"b","c":")" + run + R"(","d":")" + s + R"("})");
    }
  }
}

TEST(ClefStoredForm, ExportTextEqualsTheValueTreeText) {
  NearStoredForm gen(20261220);
  int copied = 0;
  int converted_lines = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string payload = gen.document();
    const std::uint64_t ticks = 639'028'224'000'000'000ULL + static_cast<std::uint64_t>(i) * 7919;
    std::string fast;
    auto r = export_event_text(ticks, payload, fast);
    auto tree = StoredEvent::to_clef(ticks, payload);
    ASSERT_EQ(r.has_value(), tree.has_value()) << payload;
    if (!tree) continue;
    std::string slow;
    tree->append_json(slow);
    ASSERT_EQ(members_after_first(fast), members_after_first(slow)) << payload << "\n"
                                                                    << fast << "\n"
                                                                    << slow;

    // What the ingest stores of the document is always taken as it is, and reads back the same.
    auto doc = ClefMinusDocument::parse(payload);
    ASSERT_TRUE(doc) << payload;
    const std::string stored = doc->payload_json();
    EXPECT_TRUE(stored_form(stored)) << stored;
    copied += stored_form(payload);

    // The ingest's conversion of the same document as a line gives the value tree's payload.
    const std::string line = "{\"@t\":\"2026-01-01T00:00:00Z\"," + payload.substr(1);
    StoredEvent event;
    std::vector<StoredFormMember> members;
    auto converted = StoredEvent::from_stored_form_line(line, 7, event, members);
    ASSERT_TRUE(converted) << line;
    auto line_doc = ClefMinusDocument::parse(line);
    if (*converted) {
      ASSERT_TRUE(line_doc) << line;
      auto tree_event = StoredEvent::from_clef(*line_doc, 7);
      ASSERT_TRUE(tree_event) << line;
      EXPECT_EQ(event.ticks, tree_event->ticks);
      EXPECT_EQ(event.pass_through, 7u);
      EXPECT_EQ(members_after_first("{\"x\":0," + event.payload.substr(1)),
                members_after_first("{\"x\":0," + tree_event->payload.substr(1)))
          << line;
      EXPECT_TRUE(json::validate_ingested_json_object(event.payload)) << event.payload;
      ++converted_lines;
    }
    auto again = ClefMinusDocument::parse(stored);
    ASSERT_TRUE(again) << stored;
    EXPECT_EQ(members_after_first("{\"x\":0," + again->payload_json().substr(1)),
              members_after_first("{\"x\":0," + stored.substr(1)))
        << stored;
  }
  // Some of the generated documents are in the stored form themselves, more convert without a
  // value tree (the others hold escapes the escaper does not write, or repeat a top-level name).
  EXPECT_GT(copied, 1000);
  EXPECT_GT(converted_lines, 3000);
}

}  // namespace
}  // namespace oskel::tl
