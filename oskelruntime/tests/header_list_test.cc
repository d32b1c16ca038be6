/*
 * Parses comma-separated key=value lists and checks the decoded texts, how each value is stored,
 * and that one bad member rejects the whole list. The table test goes through pairs_of, which
 * flattens every parsed value with header_value_texts, so a member with several segments yields
 * several pairs under one key. The storage and failure tests call the parser directly, and the
 * last test feeds segments to segment_texts without parsing.
 */
#include "oskel/runtime/header_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace oskel::runtime {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The (key, text) pairs the diagnostics set-up hands to the exporter.
Pairs pairs_of(std::string_view text) {
  auto entries = parse_key_value_list(text);
  EXPECT_TRUE(entries.has_value()) << text;
  Pairs out;
  // EXPECT_TRUE records a failure but does not stop, so this return keeps the loop from reading a
  // missing list.
  if (!entries) return out;
  for (const HeaderListEntry& e : *entries) {
    for (std::string& t : header_value_texts(e.value)) out.emplace_back(std::string(e.key), t);
  }
  return out;
}

TEST(HeaderList, MembersBecomeKeyTextPairs) {
  struct Case {
    std::string_view text;
    Pairs expected;
  };
  // Semicolons split a value: "k=a;b=1;c" gives k three times, with "a", "b=1" and "c". Only the
  // first equals sign separates key from value, and blanks around the parts are dropped while a
  // decoded %20 stays.
  const Case cases[] = {
      {"k=v", {{"k", "v"}}},
      {"k=v%41", {{"k", "vA"}}},
      {"k=%4a%4A", {{"k", "JJ"}}},
      {"a=1, b = 2 ", {{"a", "1"}, {"b", "2"}}},
      {"api-key=secret,x-team= \tblue", {{"api-key", "secret"}, {"x-team", "blue"}}},
      {"k=a;b=1;c", {{"k", "a"}, {"k", "b=1"}, {"k", "c"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"k= a ; b = x%20y ;c", {{"k", "a"}, {"k", "b=x y"}, {"k", "c"}}},
      {"k=caf%C3%A9", {{"k", "caf\xc3\xa9"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairs_of(c.text), c.expected) << c.text;
  }
}

TEST(HeaderList, ValuesBorrowUnlessDecoded) {
  const std::string text = "plain=abc,escaped=a%42c,props=x;y=z%21";
  auto entries = parse_key_value_list(text);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  const auto* plain = std::get_if<std::string_view>(&(*entries)[0].value);
  ASSERT_NE(plain, nullptr);
  // "plain=" takes six characters, so the value starts at offset 6 of text, which must outlive the
  // entries.
  EXPECT_EQ(plain->data(), text.data() + 6);  // a view into the setting
  EXPECT_EQ(std::get<std::string>((*entries)[1].value), "aBc");
  const auto& segments = std::get<std::vector<HeaderSegment>>((*entries)[2].value);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].name, "x");
  EXPECT_FALSE(segments[0].value.has_value());
  EXPECT_EQ(segments[1].name, "y");
  EXPECT_EQ(header_text_view(*segments[1].value), "z!");
}

TEST(HeaderList, MalformedListsFailAsAWhole) {
  // The last member alone may be at fault, as in "a=1,b". Decoded bytes must also form UTF-8: C3
  // needs a continuation byte, which 28 is not, and FF never occurs in it.
  for (std::string_view text : {"k=v%4", "k=v%", "k=v%zz", "=v", " =v", "novalue", "a=1,b",
                                "k=", "a=1,", "a=1,,b=2", "k=%C3%28", "k=%ff", "k=a;b=%4"}) {
    auto r = parse_key_value_list(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "baggage parser failed") << text;
  }
}

TEST(HeaderList, SegmentTextsAppendInOrder) {
  // The existing element shows that the call adds to the vector instead of replacing its contents.
  std::vector<std::string> out = {"before"};
  segment_texts({{"a", std::nullopt}, {"b", HeaderText(std::string("1"))}, {"c", std::nullopt}},
                out);
  EXPECT_EQ(out, (std::vector<std::string>{"before", "a", "b=1", "c"}));
}

}  // namespace
}  // namespace oskel::runtime
