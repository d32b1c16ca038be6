// Objects with many members, in the worst order for a name-sorted map (descending), whether
// written as an object literal or read from the JSON form, are built in near-linear time: the
// texts come from users and peers, so a few hundred kilobytes must not hold a thread for
// minutes. The later of two equal names still wins.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/ordered_map.h"
#include "oskel/value/expr/parser.h"

namespace oskel::expr {
namespace {

constexpr int kMembers = 30000;
// Far above what sorting once needs even under sanitizers; inserting member by member into the
// sorted map took tens of seconds here.
constexpr double kSecondsAllowed = 5;

std::string key(int i) { return "k" + std::to_string(1000000 + i); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ExpressionReviewMembers, LargeObjectLiteralInDescendingOrder) {
  // Every name twice: first with 0, later with its index.
  std::string text = "{";
  for (int i = kMembers; i > 0; --i) {
    text += (i == kMembers ? "" : ", ") + key(i) + ": 0, " + key(i) + ": " + std::to_string(i);
  }
  text += "}";
  const auto start = std::chrono::steady_clock::now();
  auto r = parse_expression(text);
  const double took = seconds_since(start);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(took, kSecondsAllowed);
  const auto& members = r->as<ParsedExpression::Object>().members;
  ASSERT_EQ(members.size(), static_cast<size_t>(kMembers));
  int i = 1;
  for (const auto& [name, value] : members) {
    EXPECT_EQ(name, key(i));
    EXPECT_EQ(value.as<Constant>().num_text(), std::to_string(i));
    ++i;
  }
}

TEST(ExpressionReviewMembers, LargeJsonObjectsInDescendingOrder) {
  std::string nodes = R"({"Object":{)";
  std::string constants = R"({"Constant":{"Object":{)";
  for (int i = kMembers; i > 0; --i) {
    const std::string sep = i == kMembers ? "" : ",";
    nodes += sep + "\"" + key(i) + R"(":{"Constant":"Null"},")" + key(i) +
             R"(":{"Constant":{"Num":")" + std::to_string(i) + "\"}}";
    constants += sep + "\"" + key(i) + R"(":"Null",")" + key(i) + R"(":{"Num":")" +
                 std::to_string(i) + "\"}";
  }
  nodes += "}}";
  constants += "}}}";

  auto start = std::chrono::steady_clock::now();
  auto e = deserialize_json(nodes);
  EXPECT_LT(seconds_since(start), kSecondsAllowed);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  const auto& members = e->as<Expression::Object>().members;
  ASSERT_EQ(members.size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(members.begin()->first, key(1));
  EXPECT_EQ(members.begin()->second.as<Constant>().num_text(), "1");

  start = std::chrono::steady_clock::now();
  auto c = deserialize_json(constants);
  EXPECT_LT(seconds_since(start), kSecondsAllowed);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const auto& object = c->as<Constant>().as_object();
  ASSERT_EQ(object.size(), static_cast<size_t>(kMembers));
  int i = 1;
  for (const auto& [name, value] : object) {
    EXPECT_EQ(name, key(i));
    EXPECT_EQ(value.num_text(), std::to_string(i));
    ++i;
  }
}

TEST(ExpressionReviewMembers, BulkBuildKeepsTheLaterOfEqualNames) {
  using Map = OrderedMap<int>;
  struct Case {
    std::vector<Map::Entry> entries;
    std::vector<Map::Entry> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"b", 1}, {"a", 2}, {"b", 3}}, {{"a", 2}, {"b", 3}}},
      {{{"k", 1}, {"k", 2}, {"k", 3}}, {{"k", 3}}},
      {{{"b", 1}, {"a", 1}, {"B", 1}, {"", 0}, {"ab", 4}, {"a", 5}},
       {{"", 0}, {"B", 1}, {"a", 5}, {"ab", 4}, {"b", 1}}},
      {{{"\xc3\xa9", 1}, {"z", 2}}, {{"z", 2}, {"\xc3\xa9", 1}}},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    Map one_by_one;
    for (const auto& [k, v] : c.entries) one_by_one.insert(k, v);
    const Map bulk = Map::from_entries(c.entries);
    EXPECT_EQ(bulk.entries(), c.want);
    EXPECT_EQ(bulk, one_by_one);
  }
}

}  // namespace
}  // namespace oskel::expr
