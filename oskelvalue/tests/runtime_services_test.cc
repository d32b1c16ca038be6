// Small services other layers call: the rows of `sys_keywords`, 128-bit identifiers as JSON text
// and the invalid-JSON metric's description.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "oskel/json/tape.h"
#include "oskel/value/functions/keyword_rows.h"
#include "oskel/value/json/u128_text.h"
#include "oskel/value/json/write.h"

namespace oskel::value {
namespace {

TEST(RuntimeServicesTest, KeywordRows) {
  const auto table = expr::keyword_table();
  ASSERT_EQ(table.size(), 30u);
  const auto rows = keyword_rows(table, 0);
  ASSERT_EQ(rows.size(), 30u);
  std::set<std::string> spellings;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].number, i);
    EXPECT_EQ(rows[i].second, 0u);
    ASSERT_EQ(rows[i].row.kind(), Kind::Object);
    const auto members = rows[i].row.as_members();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name.as_str(), "keyword");
    const Value& k = members[0].value;
    EXPECT_EQ(k.kind(), Kind::StrView);
    EXPECT_TRUE(k.needs_escape());
    EXPECT_EQ(k.as_str(), table[i].text);
    // Every spelling tokenizes as its keyword kind.
    expr::TokenKind kind{};
    EXPECT_TRUE(expr::keyword_kind(k.as_str(), kind));
    EXPECT_EQ(kind, table[i].kind);
    spellings.insert(std::string(k.as_str()));
  }
  EXPECT_EQ(spellings.size(), 30u);
  EXPECT_TRUE(spellings.contains("select"));
  EXPECT_EQ(write_json_string(rows[0].row), "{\"keyword\":\"" + std::string(table[0].text) + "\"}");

  // Numbering starts where the caller says; an empty table gives nothing.
  const auto later = keyword_rows(table.first(2), 7);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].number, 7u);
  EXPECT_EQ(later[1].number, 8u);
  const auto none = keyword_rows({}, 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.capacity(), 0u);
  EXPECT_GE(keyword_rows(table.first(1), 0).capacity(), 4u);
}

TEST(RuntimeServicesTest, U128AsJsonText) {
  struct Case {
    u128 value;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {u128(1) << 64, "18446744073709551616"},
      {~u128(0), "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    Value v = u128_to_json_text(c.value);
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(v.as_str(), c.text);
    EXPECT_EQ(write_json_string(v), "\"" + std::string(c.text) + "\"");
  }
  EXPECT_EQ(u128_to_json_text(~u128(0)).as_str().size(), 39u);
}

TEST(RuntimeServicesTest, InvalidJsonMetricDescription) {
  const auto d = json::json_metric_descriptors();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0].name, "JSON_DE_INVALID");
  EXPECT_EQ(d[0].description.size(), 116u);
  // The line feed and the four spaces after it are part of the text; nothing around it.
  EXPECT_NE(d[0].description.find("multiple\n    times"), std::string::npos);
  EXPECT_NE(d[0].description.front(), ' ');
  EXPECT_NE(d[0].description.back(), ' ');
}

}  // namespace
}  // namespace oskel::value
