#include "oskel/value/functions/pattern_set.h"

#include <gtest/gtest.h>

namespace oskel::value {
namespace {

using Pattern = std::variant<std::string, std::string_view>;

TEST(PatternSetTest, EmptyListGivesNoSet) {
  auto r = compile_pattern_set({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(PatternSetTest, MalformedPatternIsAnError) {
  std::vector<Pattern> list;
  list.emplace_back(std::string("(unbalanced"));
  list.emplace_back(std::string_view("ok"));
  auto r = compile_pattern_set(std::move(list));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kPatternDomain));
  EXPECT_NE(r.error().message().find("missing )"), std::string::npos) << r.error().message();
}

TEST(PatternSetTest, FragmentAndUnicodeEscapePatterns) {
  std::vector<Pattern> list;
  list.emplace_back(std::string("(?i)error"));
  list.emplace_back(std::string_view("\\\\u"));
  auto r = compile_pattern_set(std::move(list));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const PatternSet& set = **r;
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.matches(R"({"@mt":"plain \u00e9"})"), std::vector<int>{1});
  EXPECT_EQ(set.matches(R"({"@mt":"An ERROR \u0041"})"), (std::vector<int>{0, 1}));
  EXPECT_EQ(set.matches(R"({"@mt":"An ERROR"})"), std::vector<int>{0});
  EXPECT_FALSE(set.matches_any(R"({"@mt":"fine"})"));
}

TEST(PatternSetTest, CaseInsensitivePatternsFoldWholeCharacters) {
  // The Kelvin sign (U+212A) folds to k and the long s (U+017F) to s, as the text functions'
  // case-insensitive comparisons have it; the ASCII letters match either case.
  std::vector<Pattern> list;
  list.emplace_back(std::string("(?i)kelvin"));
  list.emplace_back(std::string("(?i)ssh"));
  auto r = compile_pattern_set(std::move(list));
  ASSERT_TRUE(r) << r.error().message();
  const PatternSet& set = **r;
  EXPECT_EQ(set.patterns(), (std::vector<std::string>{"(?i)kelvin", "(?i)ssh"}));
  EXPECT_EQ(set.matches("\xE2\x84\xAA"
                        "ELVIN"),
            std::vector<int>{0});
  EXPECT_EQ(set.matches("s\xC5\xBF"
                        "h"),
            std::vector<int>{1});
  EXPECT_EQ(set.matches("KeLvIn SSH"), (std::vector<int>{0, 1}));
  // A lone continuation byte is not a character of either pattern.
  EXPECT_FALSE(
      set.matches_any("\x84\xAA"
                      "elvin s\xBF"
                      "h"));
}

}  // namespace
}  // namespace oskel::value
