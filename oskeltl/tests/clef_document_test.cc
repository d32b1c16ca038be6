// CLEF lines: parsed with "@t" set apart, refused with the reader's errors, converted into the
// stored form (ticks and payload) and back into documents for export.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "oskel/tl/clef/clef_document.h"

namespace oskel::tl {
namespace {

// Gives the stored payload text of a line that is expected to parse. A failed parse is recorded
// with EXPECT, since ASSERT cannot be used in a function that returns a value. The early return
// then keeps the failed result from being dereferenced, and the caller's comparison sees an empty
// string.
std::string payload_of(const std::string& line) {
  auto doc = ClefMinusDocument::parse(line);
  EXPECT_TRUE(doc) << line << ": " << doc.error().full_message();
  if (!doc) return "";
  return doc->payload_json();
}

// Wraps the inner text in the given number of arrays, so nested(2, "") is "[[]]". The number of
// brackets is the nesting depth that the recursion test counts.
std::string nested(int levels, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

TEST(ClefDocument, ALineBecomesTicksAndPayload) {
  struct Case {
    std::string line;
    std::uint64_t ticks;
    std::string payload;
  };
  // A tick is 100 ns, counted from 0001-01-01T00:00:00Z. An offset is taken off before counting:
  // 03:04:05+10:00 is 17:04:05Z of the day before, so its count is 360,000,000,000 ticks (36,000
  // s) below that of 03:04:05Z. In the number cases, the integer -0 loses its sign and becomes 0,
  // while the double -0.0 keeps it.
  const Case cases[] = {
      {R"({"@t":"2024-01-02T03:04:05.1234567Z","@mt":"x"})", 638397614451234567ull,
       R"({"@mt":"x"})"},
      {R"( {"@t":"2024-01-02T03:04:05+10:00"} )", 638397254450000000ull, "{}"},
      {"\t{\r\n\"@t\" : \"2024-01-02 03:04:05utc\" }\n", 638397614450000000ull, "{}"},
      // The last of a repeated name wins; nested members are written in name order.
      {R"({"a":1,"@t":"0001-01-01T00:00:00Z","a":2})", 0, R"({"a":2})"},
      {R"({"@t":"0001-01-01T00:00:00Z","o":{"b":1,"a":[true,null,"q\"\n"],"b":-3}})", 0,
       R"({"o":{"a":[true,null,"q\"\n"],"b":-3}})"},
      // Numbers: integers as written, everything else in its shortest double form, always in
      // plain notation (a stored document holds no exponent).
      {R"({"@t":"0001-01-01T00:00:00Z","n":[18446744073709551615,-9223372036854775808,1.50,1e2,1E300,0.1,-0,18446744073709551616,-9223372036854775809,123456789012345678901234567890123456789012]})",
       0,
       R"({"n":[18446744073709551615,-9223372036854775808,1.5,100.0,1)" + std::string(300, '0') +
           R"(.0,0.1,0,18446744073709551616,-9223372036854775809,123456789012345678901234567890123456789012]})"},
      {R"({"@t":"0001-01-01T00:00:00Z","d":[1e15,1e16,123456.789,-0.5,0.00001,0.000001,1e-7,-0.0,2.5e-300,1.8446744073709552E19,-9.5e+17]})",
       0,
       R"({"d":[1000000000000000.0,10000000000000000.0,123456.789,-0.5,0.00001,0.000001,0.0000001,-0.0,0.)" +
           std::string(299, '0') + R"(25,18446744073709552000.0,-950000000000000000.0]})"},
      // Below the doubles' range a number is zero; the extremes of the range are written out.
      {R"({"@t":"0001-01-01T00:00:00Z","d":[1e-400,-1e-400,0.0000e-99999999999999,1.7976931348623157e308,5e-324]})",
       0,
       R"({"d":[0.0,-0.0,0.0,17976931348623157)" + std::string(292, '0') + R"(.0,0.)" +
           std::string(323, '0') + R"(5]})"},
      {"{\"@t\":\"0001-01-01T00:00:00Z\",\"\xc3\xa9\\u0001\":\"\\u00e9\"}", 0,
       "{\"\xc3\xa9\\u0001\":\"\xc3\xa9\"}"},
  };
  // Each line goes through both steps, the parse and then the conversion to an event. The ASSERTs
  // guard the dereferences below them and end the test at the first line that fails; the EXPECTs
  // let the remaining cases run.
  for (const Case& c : cases) {
    auto doc = ClefMinusDocument::parse(c.line);
    ASSERT_TRUE(doc) << c.line << ": " << doc.error().full_message();
    // The 77 is an arbitrary number that has to come back unchanged in pass_through, whatever the
    // line holds.
    auto event = StoredEvent::from_clef(*doc, 77);
    ASSERT_TRUE(event) << c.line << ": " << event.error().full_message();
    EXPECT_EQ(event->ticks, c.ticks) << c.line;
    EXPECT_EQ(event->payload, c.payload) << c.line;
    EXPECT_EQ(event->pass_through, 77u);
  }
}

TEST(ClefDocument, TopLevelMembersAreAllWritten) {
  auto doc = ClefMinusDocument::parse(R"({"@t":null,"b":1,"a":"x","c":{}})");
  ASSERT_TRUE(doc);
  // A null "@t" is accepted by the parse and leaves the timestamp unset. It is not counted among
  // the other members either, so three of the four remain in rest.
  EXPECT_FALSE(doc->timestamp);
  ASSERT_EQ(doc->rest.size(), 3u);
  // The line's order, whatever the process.
  EXPECT_EQ(doc->payload_json(), R"({"b":1,"a":"x","c":{}})");
  // The payload is itself a line that parses, and it carries no "@t", because the time is held
  // apart as ticks. Reading it back must give equal members and no "@t" at all.
  auto back = ClefMinusDocument::parse(doc->payload_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rest.size(), 3u);
  EXPECT_EQ(*back->find("a"), *doc->find("a"));
  EXPECT_EQ(*back->find("b"), *doc->find("b"));
  EXPECT_EQ(back->find("@t"), nullptr);
}

// A repeated name keeps its last value at the place it first appeared; the order of the others is
// the line's.
TEST(ClefDocument, RepeatedTopLevelNamesKeepTheirFirstPlaceAndLastValue) {
  struct Case {
    std::string line;
    std::string payload;
  };
  // In the third case "b" and "a" hold the first two places from their first appearance and take 5
  // and 4 from their last. The "m" case shows that only the top level keeps the line's order: its
  // nested "y" and "x" come out sorted by name.
  const Case cases[] = {
      {R"({"z":1,"y":2,"z":3})", R"({"z":3,"y":2})"},
      {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
      {R"({"b":1,"a":2,"c":3,"a":4,"b":5,"d":6})", R"({"b":5,"a":4,"c":3,"d":6})"},
      {R"({"m":{"y":1,"x":2},"@l":"e","k":[1,2]})", R"({"m":{"x":2,"y":1},"@l":"e","k":[1,2]})"},
      {R"({})", R"({})"},
  };
  for (const Case& c : cases) {
    auto doc = ClefMinusDocument::parse(c.line);
    ASSERT_TRUE(doc) << c.line;
    EXPECT_EQ(doc->payload_json(), c.payload) << c.line;
  }
}

TEST(ClefDocument, LinesThatAreNotClefObjectsAreRefused) {
  struct Case {
    std::string line;
    std::string message;
  };
  // Columns count from 1, so in {"@t":5} the 5 stands at column 7; an empty line fails at column
  // 0. Unlike other names, "@t" may not be repeated, even when its first value is null. A number
  // too large for a double is refused, whereas one too small, such as 1e-400, is read as zero.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1]", "invalid type: sequence, expected struct ClefMinusDocument at line 1 column 1"},
      {R"({"@t":"x"} x)", "trailing characters at line 1 column 12"},
      {R"({"@t":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"@t":null,"@t":"x"})", "duplicate field `@t` at line 1 column 17"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {R"({"a":1e400})", "number out of range at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto doc = ClefMinusDocument::parse(c.line);
    ASSERT_FALSE(doc) << c.line;
    EXPECT_EQ(doc.error().full_message(), c.message) << c.line;
  }
}

TEST(ClefDocument, NestingIsBoundedBelowTheLinesObject) {
  // The line's own object takes one level, so 127 arrays inside it make 128 levels and are
  // accepted. One more array is refused.
  EXPECT_EQ(payload_of("{\"v\":" + nested(127, "") + "}"), "{\"v\":" + nested(127, "") + "}");
  auto deep = ClefMinusDocument::parse("{\"v\":" + nested(128, "") + "}");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("recursion limit exceeded"), std::string::npos);
}

TEST(ClefDocument, TimestampFailuresCarryTheirContexts) {
  struct Case {
    std::string line;
    std::string message;
  };
  // A missing "@t" and a null one give the same error. The last case has a well-formed timestamp,
  // but it lies one second before tick 0 and has no tick count.
  const Case cases[] = {
      {R"({"a":1})", "formatting event payload: missing @t"},
      {R"({"@t":null})", "formatting event payload: missing @t"},
      {R"({"@t":"2024-01-02T03:04:05"})", "reading event JSON: premature end of input"},
      {R"({"@t":"yesterday"})", "reading event JSON: input contains invalid characters"},
      {R"({"@t":"2024-01-02T03:04:05Z!"})", "reading event JSON: trailing input"},
      {R"({"@t":"0000-12-31T23:59:59Z"})", "converting timestamp: input is out of range"},
  };
  for (const Case& c : cases) {
    auto doc = ClefMinusDocument::parse(c.line);
    // The parse has to succeed here even for a text such as "yesterday": it only requires "@t" to
    // be a string or null. The text is read as a time in from_clef, which is where these errors
    // arise.
    ASSERT_TRUE(doc) << c.line;
    auto event = StoredEvent::from_clef(*doc, 0);
    ASSERT_FALSE(event) << c.line;
    EXPECT_EQ(event.error().full_message(), c.message) << c.line;
  }
}

// Runs the export direction: ticks and payload become a document, which is written to a string
// stream. A failed conversion is recorded and gives an empty string, which equals none of the
// expected lines.
std::string exported(std::uint64_t ticks, const std::string& payload) {
  auto doc = StoredEvent::to_clef(ticks, payload);
  EXPECT_TRUE(doc) << payload << ": " << doc.error().full_message();
  if (!doc) return "";
  std::ostringstream out;
  EXPECT_TRUE(doc->write_json(out));
  return out.str();
}

TEST(ClefDocument, StoredEventsAreExportedWithTheirTimestamps) {
  struct Case {
    std::uint64_t ticks;
    std::string payload;
    std::string line;
  };
  // The fraction is written with no digits, three or nine, as the value needs. 10,000,010,000
  // ticks are 1,000.001 s, written as 00:16:40.001, while five ticks are 500 ns and need all nine
  // digits, .000000500. A null "@t" counts as missing and is filled in from the ticks.
  const Case cases[] = {
      {638397614451234567ull, "{}", R"({"@t":"2024-01-02T03:04:05.123456700+00:00"})"},
      {0, "{}", R"({"@t":"0001-01-01T00:00:00+00:00"})"},
      {10'000'010'000ull, R"({"@mt":"x"})", R"({"@t":"0001-01-01T00:16:40.001+00:00","@mt":"x"})"},
      {UINT64_MAX, "{}", R"({"@t":"+58456-05-28T05:36:10.955161500+00:00"})"},
      // A stored "@t" is kept as it is, even when it disagrees with the ticks.
      {0, R"({"@t":"2024-01-02T03:04:05Z"})", R"({"@t":"2024-01-02T03:04:05Z"})"},
      {0, R"({"@t":null})", R"({"@t":"0001-01-01T00:00:00+00:00"})"},
      // A tick count in "@st" becomes its date-time; anything else stays.
      {0, R"({"@st":638397614450000000})",
       R"({"@t":"0001-01-01T00:00:00+00:00","@st":"2024-01-02T03:04:05+00:00"})"},
      {0, R"({"@st":18446744073709551615})",
       R"({"@t":"0001-01-01T00:00:00+00:00","@st":"+58456-05-28T05:36:10.955161500+00:00"})"},
      {0, R"({"@st":-1})", R"({"@t":"0001-01-01T00:00:00+00:00","@st":-1})"},
      {0, R"({"@st":1.5})", R"({"@t":"0001-01-01T00:00:00+00:00","@st":1.5})"},
      {0, R"({"@st":18446744073709551616})",
       R"({"@t":"0001-01-01T00:00:00+00:00","@st":18446744073709551616})"},
      {0, R"({"@st":"soon"})", R"({"@t":"0001-01-01T00:00:00+00:00","@st":"soon"})"},
      // The members keep the stored order around a rewritten "@st".
      {0, R"({"z":1,"@st":5,"b":{"y":1,"x":2},"a":2})",
       R"({"@t":"0001-01-01T00:00:00+00:00","z":1,"@st":"0001-01-01T00:00:00.000000500+00:00",)"
       R"("b":{"x":2,"y":1},"a":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(exported(c.ticks, c.payload), c.line) << c.payload;
  // The owning form behaves the same.
  auto owned = StoredEvent::to_clef(0, std::string(R"({"@st":0})"));
  ASSERT_TRUE(owned);
  // find returns a null pointer for a name that is not there, so this has to stop the test before
  // the next line dereferences it.
  ASSERT_NE(owned->find("@st"), nullptr);
  EXPECT_EQ(*owned->find("@st"), value::Value::string("0001-01-01T00:00:00+00:00"));
}

TEST(ClefDocument, PayloadsThatAreNotClefObjectsFailTheExport) {
  // In turn: not an object, cut short, "@t" of the wrong type, "@t" repeated, and text after the
  // object. The outer message is the same for all five, and the specific reason is carried by the
  // cause.
  for (const std::string payload : {"[]", "{", R"({"@t":1})", R"({"@t":"a","@t":"b"})", "{} {}"}) {
    auto doc = StoredEvent::to_clef(0, payload);
    ASSERT_FALSE(doc) << payload;
    EXPECT_EQ(doc.error().message(), "reading event JSON") << payload;
    EXPECT_TRUE(doc.error().has_cause());
  }
}

TEST(ClefDocument, AFailingStreamFailsTheWrite) {
  auto doc = ClefMinusDocument::parse(R"({"@t":"x"})");
  ASSERT_TRUE(doc);
  std::ostringstream out;
  // With badbit set beforehand, everything written to the stream fails. write_json has to report
  // that in its result, because the stream does not throw by default and the loss would otherwise
  // go unnoticed.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(doc->write_json(out));
}

}  // namespace
}  // namespace oskel::tl
