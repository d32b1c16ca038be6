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

}  // namespace
}  // namespace oskel::value
