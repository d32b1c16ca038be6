// The text the export writes for one stored event: "@t" first (from the key unless the payload
// holds one), every other top-level member as the payload's parsed value written compactly, the
// members of nested objects in name order, numbers in their stored forms. The order of the
// top-level members after "@t" is not defined, so lines are compared member by member; every
// member's text is pinned byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/tl/data/export_event_text.h"
#include "json_member_texts.h"
#include "utility_process.h"

namespace oskel::tl {
namespace {

// 2026-01-01T00:00:00 UTC in ticks.
constexpr std::uint64_t kT0 = 639'028'224'000'000'000;

// The same line up to the order of the top-level members after the first ("@t").
::testing::AssertionResult same_event_text(std::string_view actual, std::string_view expected) {
  std::vector<std::string> a = testing::top_level_members(actual);
  std::vector<std::string> e = testing::top_level_members(expected);
  if (!a.empty() && !e.empty() && a.front() == e.front()) {
    std::sort(a.begin() + 1, a.end());
    std::sort(e.begin() + 1, e.end());
  }
  if (a == e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\n  actual:   " << actual << "\n  expected: " << expected;
}

std::string event_text(std::uint64_t ticks, std::string_view payload) {
  std::string out = "kept|";
  auto r = export_event_text(ticks, payload, out);
  EXPECT_TRUE(r) << payload << ": " << r.error().message();
  return out.substr(5);
}

struct Case {
  std::uint64_t ticks;
  std::string_view payload;
  std::string expected;
};

TEST(ExportEventText, TimestampsFromTheKey) {
  const Case cases[] = {
      {0, "{}", R"({"@t":"0001-01-01T00:00:00+00:00"})"},
      {1, "{}", R"({"@t":"0001-01-01T00:00:00.000000100+00:00"})"},
      {kT0, "{}", R"({"@t":"2026-01-01T00:00:00+00:00"})"},
      {kT0 + 10'000, "{}", R"({"@t":"2026-01-01T00:00:00.001+00:00"})"},
      {kT0 + 10, "{}", R"({"@t":"2026-01-01T00:00:00.000001+00:00"})"},
      {kT0 + 5, "{}", R"({"@t":"2026-01-01T00:00:00.000000500+00:00"})"},
      {kT0 + 12'345'670, "{}", R"({"@t":"2026-01-01T00:00:01.234567+00:00"})"},
      {kT0 + 62'465, "{}", R"({"@t":"2026-01-01T00:00:00.006246500+00:00"})"},
      {kT0 + 864'000'000'000ULL * 59 + 36'000'000'000ULL * 23 + 600'000'000ULL * 59 +
           10'000'000ULL * 59 + 9'990'000,
       "{}", R"({"@t":"2026-03-01T23:59:59.999+00:00"})"},
      // The leap day of a year divisible by 400 and the last tick of year 9999.
      {630'873'792'000'000'000, "{}", R"({"@t":"2000-02-29T00:00:00+00:00"})"},
      {3'155'378'975'999'999'999, "{}", R"({"@t":"9999-12-31T23:59:59.999999900+00:00"})"},
      {3'155'378'976'000'000'000, "{}", R"({"@t":"+10000-01-01T00:00:00+00:00"})"},
      {UINT64_MAX, "{}", R"({"@t":"+58456-05-28T05:36:10.955161500+00:00"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_text(c.ticks, c.payload), c.expected) << c.ticks;
}

TEST(ExportEventText, MembersOfAStoredEvent) {
  const Case cases[] = {
      // Every level name and the other reserved properties, as the ingest stores them.
      {kT0, R"({"@l":"Verbose"})", R"({"@t":"2026-01-01T00:00:00+00:00","@l":"Verbose"})"},
      {kT0, R"({"@l":"Debug"})", R"({"@t":"2026-01-01T00:00:00+00:00","@l":"Debug"})"},
      {kT0, R"({"@l":"Information"})", R"({"@t":"2026-01-01T00:00:00+00:00","@l":"Information"})"},
      {kT0, R"({"@l":"Warning"})", R"({"@t":"2026-01-01T00:00:00+00:00","@l":"Warning"})"},
      {kT0, R"({"@l":"Error"})", R"({"@t":"2026-01-01T00:00:00+00:00","@l":"Error"})"},
      {kT0, R"({"@l":"Fatal"})", R"({"@t":"2026-01-01T00:00:00+00:00","@l":"Fatal"})"},
      {kT0, R"({"@l":"trace"})", R"({"@t":"2026-01-01T00:00:00+00:00","@l":"trace"})"},
      {kT0, R"({"@l":"WARN","@l2":"err"})",
       R"({"@t":"2026-01-01T00:00:00+00:00","@l":"WARN","@l2":"err"})"},
      {kT0,
       R"({"@mt":"User {Name} did {@Thing}","@m":"User \"Zoë\" did it","@x":"System.Exception: boom\n   at X","@i":"a1b2c3d4","@r":["1.5"],"@tr":"0af7651916cd43dd8448eb211c80319c","@sp":"b7ad6b7169203331","@ps":"00f067aa0ba902b7","@st":"2024-01-01T00:00:00Z","@ra":{"service.name":"svc"},"@@odd":"escaped @ name","@sc":{"name":"lib","version":"1.0"}})",
       R"({"@t":"2026-01-01T00:00:00+00:00","@mt":"User {Name} did {@Thing}","@m":"User \"Zoë\" did it","@x":"System.Exception: boom\n   at X","@i":"a1b2c3d4","@r":["1.5"],"@tr":"0af7651916cd43dd8448eb211c80319c","@sp":"b7ad6b7169203331","@ps":"00f067aa0ba902b7","@st":"2024-01-01T00:00:00Z","@ra":{"service.name":"svc"},"@@odd":"escaped @ name","@sc":{"name":"lib","version":"1.0"}})"},
      // Escapes: the short ones, \u00XX for the other control bytes, everything else as it is.
      {kT0, R"({"m":"q \"x\" \\ b\nl\u0001\t\r\b\f\u001f\u007f/"})",
       R"({"@t":"2026-01-01T00:00:00+00:00","m":"q \"x\" \\ b\nl\u0001\t\r\b\f\u001f)"
       "\x7f"
       R"(/"})"},
      {kT0, R"({"m":"\/\u00e9\u0041\u001F\u000a\u0008\u0022\u005c\ud83d\ude00"})",
       R"({"@t":"2026-01-01T00:00:00+00:00","m":"/éA\u001f\n\b\"\\😀"})"},
      {kT0, R"({"a\"b":1,"\u00e9":2,"tab\t":3})",
       R"({"@t":"2026-01-01T00:00:00+00:00","a\"b":1,"é":2,"tab\t":3})"},
      // Text beyond ASCII as it is, in names and values.
      {kT0, R"({"Name":"Zoë 😀 中文","名前":"ü","e":""})",
       R"({"@t":"2026-01-01T00:00:00+00:00","Name":"Zoë 😀 中文","名前":"ü","e":""})"},
      // Integers of 64 bits as decimals, longer ones as written; other numbers as the shortest
      // plain text of their double.
      {kT0,
       R"({"a":0,"b":-0,"c":1.50,"d":1e3,"e":-2.5E-8,"f":18446744073709551616,"g":-9223372036854775809,"h":0.0,"i":-0.0,"j":123456.789,"k":1e-400,"l":100.0,"m":12345678901234567.5,"n":0.1,"o":18446744073709551615,"p":-9223372036854775808,"q":1E+2,"r":0.000001,"s":-7,"t":2.50e1,"u":100,"v":0.00,"w":9007199254740993.0,"x":123456789012345.6,"y":1234567890123456.7})",
       R"({"@t":"2026-01-01T00:00:00+00:00","a":0,"b":0,"c":1.5,"d":1000.0,"e":-0.000000025,"f":18446744073709551616,"g":-9223372036854775809,"h":0.0,"i":-0.0,"j":123456.789,"k":0.0,"l":100.0,"m":12345678901234568.0,"n":0.1,"o":18446744073709551615,"p":-9223372036854775808,"q":100.0,"r":0.000001,"s":-7,"t":25.0,"u":100,"v":0.0,"w":9007199254740992.0,"x":123456789012345.6,"y":1234567890123456.8})"},
      {kT0, R"({"big":1e300,"tiny":-4.9e-324})",
       "{\"@t\":\"2026-01-01T00:00:00+00:00\",\"big\":1" + std::string(300, '0') +
           ".0,\"tiny\":-0." + std::string(323, '0') + "5}"},
      // Nested objects in name order (byte order), a repeated name keeping its last value;
      // arrays in their order; literals.
      {kT0, R"({"o":{"z":1,"b":{"y":[],"a":{}},"b":2},"arr":[3,{"z":true,"a":false},null,[[]]]})",
       R"({"@t":"2026-01-01T00:00:00+00:00","o":{"b":2,"z":1},"arr":[3,{"a":false,"z":true},null,[[]]]})"},
      {kT0, R"({"o":{"é":1,"z":2,"Z":3,"":4,"aa":5,"a":6,"a\"":7}})",
       R"({"@t":"2026-01-01T00:00:00+00:00","o":{"":4,"Z":3,"a":6,"a\"":7,"aa":5,"z":2,"é":1}})"},
      {kT0, R"({"Request":{"Host":"api-1","Client":{"Ip":"10.150.168.117"}},"StatusCode":201})",
       R"({"@t":"2026-01-01T00:00:00+00:00","Request":{"Client":{"Ip":"10.150.168.117"},"Host":"api-1"},"StatusCode":201})"},
      // A repeated top-level name keeps its last value.
      {kT0, R"({"x":1,"y":2,"x":{"b":1,"a":2}})",
       R"({"@t":"2026-01-01T00:00:00+00:00","x":{"a":2,"b":1},"y":2})"},
      // White space between the tokens is dropped.
      {kT0, " { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } } ",
       R"({"@t":"2026-01-01T00:00:00+00:00","a":[1,2],"b":{}})"},
      // A stored "@t" is kept as it is written; a null one is replaced by the key's instant.
      {kT0, R"({"@t":"2020-01-01T00:00:00Z","x":1})", R"({"@t":"2020-01-01T00:00:00Z","x":1})"},
      {kT0, R"({"@t":"a\"b\u00e9"})", R"({"@t":"a\"bé"})"},
      {kT0, R"({"x":1,"@t":null})", R"({"@t":"2026-01-01T00:00:00+00:00","x":1})"},
      // "@st" as a non-negative 64-bit integer is a date-time; any other "@st" stays.
      {kT0, R"({"@st":10000000})",
       R"({"@t":"2026-01-01T00:00:00+00:00","@st":"0001-01-01T00:00:01+00:00"})"},
      {kT0, R"({"@st":18446744073709551615})",
       R"({"@t":"2026-01-01T00:00:00+00:00","@st":"+58456-05-28T05:36:10.955161500+00:00"})"},
      {kT0, R"({"@st":-1})", R"({"@t":"2026-01-01T00:00:00+00:00","@st":-1})"},
      {kT0, R"({"@st":1.5})", R"({"@t":"2026-01-01T00:00:00+00:00","@st":1.5})"},
      {kT0, R"({"@st":18446744073709551616})",
       R"({"@t":"2026-01-01T00:00:00+00:00","@st":18446744073709551616})"},
      {kT0, R"({"@st":"x","o":{"@st":5}})",
       R"({"@t":"2026-01-01T00:00:00+00:00","@st":"x","o":{"@st":5}})"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(same_event_text(event_text(c.ticks, c.payload), c.expected)) << c.payload;
  }
}

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += (i % 2 == 0) ? "[" : "{\"k\":";
  for (int i = depth - 1; i >= 0; --i) s += (i % 2 == 0) ? "]" : "}";
  return s;
}

TEST(ExportEventText, NestingUpToTheLimit) {
  // The event's own object and 127 more levels are read; one more is refused.
  const std::string deep = "{\"v\":" + nested(127) + "}";
  EXPECT_EQ(event_text(kT0, deep),
            "{\"@t\":\"2026-01-01T00:00:00+00:00\",\"v\":" + nested(127) + "}");
  std::string out = "kept";
  auto r = export_event_text(kT0, "{\"v\":" + nested(128) + "}", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(out, "kept");
}

TEST(ExportEventText, StoredBytesThatDoNotParseAreRefused) {
  struct Bad {
    std::string_view payload;
    std::string_view cause;
  };
  const Bad cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1]", "invalid type: sequence, expected struct ClefMinusDocument at line 1 column 1"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":01}", "invalid number at line 1 column 6"},
      {"{\"a\":1.}", "invalid number at line 1 column 6"},
      {"{\"a\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"{\"a\":\"\\x\"}", "invalid escape at line 1 column 6"},
      {"{\"a\":\"\xff\"}", "invalid unicode code point at line 1 column 6"},
      {"{\"a\":1e400}", "number out of range at line 1 column 6"},
      {"{\"a\":tru}", "expected ident at line 1 column 9"},
      {"{\"@t\":1}", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"{\"a\":\"\\ud800\"}", "invalid unicode code point at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"{\"a\"1}", "expected `:` at line 1 column 5"},
      {"{\"@t\":\"x\",\"@t\":\"y\"}", "duplicate field `@t` at line 1 column 16"},
  };
  for (const Bad& c : cases) {
    std::string out = "kept";
    auto r = export_event_text(kT0, c.payload, out);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(error_chain_text(r.error()),
              "the command failed while reading event JSON; " + std::string(c.cause))
        << c.payload;
    EXPECT_EQ(out, "kept") << c.payload;
  }
}

// A CLEF file ingested and exported again: every line is the stored form of its event.
TEST(ExportEventText, IngestedLinesExportInTheirStoredForm) {
  testing::TempDir t;
  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"({"@t":"2026-01-01T00:00:00.0062465Z","@mt":"{Method} {Path} -> {StatusCode} in {Elapsed} ms","Method":"DELETE","Path":"/health/30048","StatusCode":201,"Elapsed":267.245,"Request":{"Host":"api-1","Client":{"Ip":"10.150.168.117"}}})",
       R"({"@t":"2026-01-01T00:00:00.006246500+00:00","@mt":"{Method} {Path} -> {StatusCode} in {Elapsed} ms","Method":"DELETE","Path":"/health/30048","StatusCode":201,"Elapsed":267.245,"Request":{"Client":{"Ip":"10.150.168.117"},"Host":"api-1"}})"},
      {R"({"@t":"2026-01-01T01:00:00.010+01:00","@l":"Verbose","@mt":"v"})",
       R"({"@t":"2026-01-01T00:00:00.010+00:00","@l":"Verbose","@mt":"v"})"},
      {R"({"@t":"2026-01-01T00:00:00.011Z","@l":"Debug","n":-0,"d":2.50})",
       R"({"@t":"2026-01-01T00:00:00.011+00:00","@l":"Debug","n":0,"d":2.5})"},
      {R"({"@t":"2026-01-01T00:00:00.012Z","@l":"Information","m":"tab\tq\"\u00e9\/"})",
       R"({"@t":"2026-01-01T00:00:00.012+00:00","@l":"Information","m":"tab\tq\"é/"})"},
      {R"({"@t":"2026-01-01T00:00:00.013Z","@l":"Warning","big":123456789012345678901234567890,"e":1.5e-7})",
       R"({"@t":"2026-01-01T00:00:00.013+00:00","@l":"Warning","big":123456789012345678901234567890,"e":0.00000015})"},
      {R"({"@t":"2026-01-01T00:00:00.014Z","@l":"Error","@x":"E: x\n  at y","a":[{"z":1,"a":[]},{}]})",
       R"({"@t":"2026-01-01T00:00:00.014+00:00","@l":"Error","@x":"E: x\n  at y","a":[{"a":[],"z":1},{}]})"},
      {R"({"@t":"2026-01-01T00:00:00.015Z","@l":"Fatal","名":"😀","x":1,"x":2})",
       R"({"@t":"2026-01-01T00:00:00.015+00:00","@l":"Fatal","名":"😀","x":2})"},
      {R"({ "@t" : "2026-01-01T00:00:00.016Z" , "@st" : "2026-01-01T00:00:00Z", "o" : { "b" : null , "a" : true } })",
       R"({"@t":"2026-01-01T00:00:00.016+00:00","@st":"2026-01-01T00:00:00Z","o":{"a":true,"b":null}})"},
      {R"({"@t":"2026-01-01T00:00:00.017Z"})", R"({"@t":"2026-01-01T00:00:00.017+00:00"})"},
  };
  std::string file;
  for (const auto& [in, out] : lines) file += in + "\n";
  {
    std::ofstream f(t.path() / "events.clef", std::ios::binary);
    f << file;
  }
  ASSERT_EQ(testing::run_utility({"init", "s.oskel"}, {}, t.path()).status, 0);
  const auto ingested =
      testing::run_utility({"ingest", "s.oskel", "-i", "events.clef"}, {}, t.path());
  ASSERT_EQ(ingested.status, 0) << ingested.err;
  const auto exported = testing::run_utility({"export", "s.oskel"}, {}, t.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::istringstream in(exported.out);
  std::size_t i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    ASSERT_LT(i, lines.size()) << line;
    EXPECT_TRUE(same_event_text(line, lines[i].second)) << i;
  }
  EXPECT_EQ(i, lines.size());
}

}  // namespace
}  // namespace oskel::tl
