#include "oskel/value/functions/message_template.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"
#include "oskel/value/value/members.h"

namespace oskel::value {
namespace {

// An owned event from JSON text.
Value event(std::string_view json_text) {
  auto v = parse_json_bytes(json_text);
  EXPECT_TRUE(v.has_value()) << json_text;
  return std::move(*v).into_owned_tree();
}

std::string fragments(std::string_view event_json) {
  Value out = fn_kiv_structuredmessage(event(event_json));
  return out.is_absent() ? "undefined" : write_json_string(out);
}

// A template with extra members: {"@mt": <template>, <extra>}.
std::string with_template(std::string_view message_template, std::string_view extra) {
  std::string doc = "{\"@mt\":\"";
  escape_json_text(message_template, doc);
  doc += "\"";
  if (!extra.empty()) doc += "," + std::string(extra);
  doc += "}";
  return fragments(doc);
}

TEST(MessageTemplateTest, TenFragmentExample) {
  EXPECT_EQ(fragments(R"({"@mt":"Hi {@User}, {{x}} took {Ms:0.0} {Missing}","@r":["12.5"],)"
                      R"("User":"ann","Ms":12.5})"),
            R"(["Hi ",{"name":"User","raw":"{@User}","value":"ann"},", ","{","x","}"," took ",)"
            R"({"formatted":"12.5","name":"Ms","raw":"{Ms:0.0}","value":12.5}," ",)"
            R"({"name":"Missing","raw":"{Missing}"}])");
}

TEST(MessageTemplateTest, Tokenizing) {
  struct Case {
    std::string_view message_template;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "[]"},
      {"plain text", R"(["plain text"])"},
      {"{{", R"(["{"])"},
      {"}}", R"(["}"])"},
      {"}", R"(["}"])"},
      {"a}}b", R"(["a","}","b"])"},
      {"a}b}}}", R"(["a","}","b","}","}"])"},
      {"{", R"(["{"])"},
      {"ends {", R"(["ends ","{"])"},
      {"{x", R"(["{x"])"},
      {"{User", R"(["{User"])"},
      {"{}", R"(["{}"])"},
      {"{ x }", R"(["{ x }"])"},
      {"{a b}", R"(["{a b}"])"},
      {"{x:a]b}", R"(["{x:a]b}"])"},
      {"{a{b}", R"(["{a{b}"])"},
      {"{{{x}}}", R"(["{",{"name":"x","raw":"{x}"},"}"])"},
      {"{@User} {$User}",
       R"([{"name":"User","raw":"{@User}"}," ",{"name":"User","raw":"{$User}"}])"},
      {"{@@x}", R"(["{@@x}"])"},
      {"{snake_case_9}", R"([{"name":"snake_case_9","raw":"{snake_case_9}"}])"},
      {"{Count,-5}", R"([{"name":"Count","raw":"{Count,-5}"}])"},
      {"{Count,x}", R"(["{Count,x}"])"},
      {"{x}{y}", R"([{"name":"x","raw":"{x}"},{"name":"y","raw":"{y}"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_template(c.message_template, ""), c.expected) << c.message_template;
  }
}

TEST(MessageTemplateTest, HolesNamedInAnyScript) {
  // Word characters and digits are Unicode ones: Greek letters, a combining mark, Arabic-Indic
  // digits in the alignment and a connector punctuation all belong to a hole.
  EXPECT_EQ(with_template("Χαίρε {Όνομα}!", R"("Όνομα":"Ζωή")"),
            R"(["Χαίρε ",{"name":"Όνομα","raw":"{Όνομα}","value":"Ζωή"},"!"])");
  EXPECT_EQ(with_template("{e\xCC\x81t\xC3\xA9,\xD9\xA3}", ""),
            "[{\"name\":\"e\xCC\x81t\xC3\xA9\",\"raw\":\"{e\xCC\x81t\xC3\xA9,\xD9\xA3}\"}]");
  EXPECT_EQ(with_template("{a\xE2\x80\xBF"
                          "b}",
                          ""),
            "[{\"name\":\"a\xE2\x80\xBF"
            "b\",\"raw\":\"{a\xE2\x80\xBF"
            "b}\"}]");
  // Symbols and punctuation other than connectors are not word characters.
  EXPECT_EQ(with_template("{a\xE2\x82\xAC}", ""), "[\"{a\xE2\x82\xAC}\"]");
  EXPECT_EQ(with_template("{a-b}", ""), R"(["{a-b}"])");
}

TEST(MessageTemplateTest, FormatsAndRenderings) {
  struct Case {
    std::string_view message_template;
    std::string_view extra;
    std::string_view expected;
  };
  const Case cases[] = {
      // Format-bearing holes take the renderings in order; a non-string rendering is consumed
      // without effect.
      {"{a:x} {b:y}", R"("@r":["A",7])",
       R"([{"formatted":"A","name":"a","raw":"{a:x}"}," ",{"name":"b","raw":"{b:y}"}])"},
      // Past the last rendering nothing is set; holes without a format consume none.
      {"{a} {b:x} {c,5} {d:}", R"("@r":["B"])",
       R"([{"name":"a","raw":"{a}"}," ",{"formatted":"B","name":"b","raw":"{b:x}"}," ",)"
       R"({"name":"c","raw":"{c,5}"}," ",{"name":"d","raw":"{d:}"}])"},
      {"{Count,5:D3}", R"("@r":["007"],"Count":7)",
       R"([{"formatted":"007","name":"Count","raw":"{Count,5:D3}","value":7}])"},
      // "@r" that is not an array gives no renderings.
      {"{a:x}", R"("@r":"A")", R"([{"name":"a","raw":"{a:x}"}])"},
      // A format-bearing hole never formats its value itself.
      {"{n:0.0}", R"("n":1.5)", R"([{"name":"n","raw":"{n:0.0}","value":1.5}])"},
      {"{n:0.0}", R"("n":1.5,"@r":["1.5"])",
       R"([{"formatted":"1.5","name":"n","raw":"{n:0.0}","value":1.5}])"},
      // Without a format, numbers a double would not show exactly keep their JSON text.
      {"{n}", R"("n":9007199254740993)",
       R"([{"formatted":"9007199254740993","name":"n","raw":"{n}","value":9007199254740993}])"},
      {"{n}", R"("n":9007199254740992)", R"([{"name":"n","raw":"{n}","value":9007199254740992}])"},
      {"{n}", R"("n":-9007199254740992)",
       R"([{"name":"n","raw":"{n}","value":-9007199254740992}])"},
      {"{n}", R"("n":-9007199254740993)",
       R"([{"formatted":"-9007199254740993","name":"n","raw":"{n}","value":-9007199254740993}])"},
      {"{n}", R"("n":2.5)", R"([{"formatted":"2.5","name":"n","raw":"{n}","value":2.5}])"},
      {"{n}", R"("n":4.0)", R"([{"name":"n","raw":"{n}","value":4.0}])"},
      {"{n}", R"("n":340282366920938463463374607431768211455)",
       R"([{"formatted":"340282366920938463463374607431768211455","name":"n","raw":"{n}",)"
       R"("value":340282366920938463463374607431768211455}])"},
      {"{n}", R"("n":-1e400)", R"([{"formatted":"-1e400","name":"n","raw":"{n}","value":-1e400}])"},
      // Strings, booleans, null, arrays and objects never get a formatted text from the value.
      {"{s}{b}{z}{a}{o}", R"("s":"12","b":true,"z":null,"a":[1.5],"o":{"k":2.5})",
       R"([{"name":"s","raw":"{s}","value":"12"},{"name":"b","raw":"{b}","value":true},)"
       R"({"name":"z","raw":"{z}","value":null},{"name":"a","raw":"{a}","value":[1.5]},)"
       R"({"name":"o","raw":"{o}","value":{"k":2.5}}])"},
      // Property lookup is exact and case-sensitive.
      {"{user}", R"("User":"ann")", R"([{"name":"user","raw":"{user}"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_template(c.message_template, c.extra), c.expected) << c.message_template;
  }
}

TEST(MessageTemplateTest, UndefinedForNonEvents) {
  EXPECT_TRUE(fn_kiv_structuredmessage(Value::decimal(Decimal::from_u64(42))).is_absent());
  EXPECT_TRUE(fn_kiv_structuredmessage(Value::str_view("{x}", false)).is_absent());
  EXPECT_EQ(fragments(R"({"x":1})"), "undefined");
  EXPECT_EQ(fragments(R"({"@mt":5})"), "undefined");
  EXPECT_EQ(fragments(R"({"@mt":null})"), "undefined");
}

TEST(MessageTemplateTest, BytesThatAreNotUtf8) {
  // Event values need not hold valid UTF-8: such bytes are never word characters, so a hole
  // holding them stays literal text, and text around them is copied as it is.
  MemberList m;
  m.insert_static("@mt", Value::str("a\xFF{n\xFFm}{ok}\xC3", true));
  Value out = fn_kiv_structuredmessage(m.into_value());
  ASSERT_EQ(out.kind(), Kind::Array);
  const auto parts = out.as_elements();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].as_str(), "a\xFF");
  EXPECT_EQ(parts[1].as_str(), "{n\xFFm}");
  EXPECT_TRUE(parts[2].is_object());
  EXPECT_EQ(parts[3].as_str(), "\xC3");
  EXPECT_FALSE(parse_template_hole("{n\xFFm}").has_value());
  EXPECT_FALSE(parse_template_hole("{\xC3}").has_value());
}

TEST(MessageTemplateTest, ResultFormsAndViews) {
  // Over an event view: the template's text is copied, property values are copied as clones
  // (views stay views of the caller's document).
  Value source = event(R"({"@mt":"a rather long literal run {Name} {Short}","Name":"a long string )"
                       R"(property value","Short":"x"})");
  Value out = fn_kiv_structuredmessage(source.view());
  ASSERT_EQ(out.kind(), Kind::Array);
  const auto parts = out.as_elements();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].kind(), Kind::Str);
  EXPECT_TRUE(parts[0].needs_escape());
  EXPECT_EQ(parts[2].kind(), Kind::InlineStr);
  EXPECT_TRUE(parts[2].needs_escape());
  ASSERT_EQ(parts[1].kind(), Kind::Object);
  for (const Member& m : parts[1].as_members()) {
    EXPECT_TRUE(m.name_needs_escape);
    if (m.value.is_string() && m.name.as_str() != "value") {
      EXPECT_TRUE(m.value.needs_escape()) << m.name.as_str();
    }
  }
  EXPECT_EQ(parts[1].as_members()[0].value.kind(), Kind::InlineStr);  // name "Name"
  // Dropping the result leaves the event intact, and the reverse.
  out = Value();
  EXPECT_EQ(write_json_string(fn_kiv_structuredmessage(std::move(source))),
            R"(["a rather long literal run ",{"name":"Name","raw":"{Name}","value":"a long string )"
            R"(property value"}," ",{"name":"Short","raw":"{Short}","value":"x"}])");
}

TEST(MessageTemplateTest, PlainHolesReadAsThePatternReadsThem) {
  // Random holes over the bytes that matter to the grammar: the plain-ASCII reading must give the
  // pattern's answer for every one of them.
  std::mt19937_64 rng(115);
  constexpr std::string_view kAlphabet = "{}@$,-:]aZ_09 x.";
  int holes_seen = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string hole = "{";
    const size_t len = rng() % 9;
    for (size_t k = 0; k < len; ++k) hole += kAlphabet[rng() % kAlphabet.size()];
    // Holes as the tokenizer cuts them: up to and including the first closing brace.
    if (rng() % 4 != 0) hole += '}';
    hole = hole.substr(0, std::min(hole.size(), hole.find('}') + 1));
    const auto fast = parse_template_hole(hole);
    const auto reference = parse_template_hole_by_pattern(hole);
    ASSERT_EQ(fast.has_value(), reference.has_value()) << hole;
    if (fast) {
      ++holes_seen;
      EXPECT_EQ(fast->name, reference->name) << hole;
      EXPECT_EQ(fast->has_format, reference->has_format) << hole;
    }
  }
  EXPECT_GT(holes_seen, 1000);
}

TEST(MessageTemplateTest, ManyThreadsShareThePattern) {
  std::vector<std::thread> threads;
  std::vector<std::string> seen(6);
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < 200; ++i) {
        seen[t] = fragments(R"({"@mt":"{a} and {b:x}","a":1,"@r":["B"]})");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& s : seen) {
    EXPECT_EQ(s, R"([{"name":"a","raw":"{a}","value":1}," and ",)"
                 R"({"formatted":"B","name":"b","raw":"{b:x}"}])");
  }
}

}  // namespace
}  // namespace oskel::value
