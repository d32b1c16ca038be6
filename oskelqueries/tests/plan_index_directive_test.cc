// The `index` directive's text as the query's author sees it refused: every reader failure comes
// under the predicate index's own words, and a text that reads keeps its tree.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "oskel/queries/plan/intermediate_plan.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/testing/namespace_test_objects.h"

namespace oskel::queries {
namespace {

// The message the conversion refuses `query` with, or the index tree's text when it converts.
std::string converted(std::string_view query) {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(ns->register_object(std::make_shared<runtime::testing::TestObject>("stream")));
  auto parsed = parse_query(query);
  EXPECT_TRUE(parsed) << query;
  if (!parsed) return "unparsed";
  auto r = into_intermediate_statement(std::move(*parsed), *ns);
  if (!r) return r.error().message();
  for (const IntermediateDirective& d : std::get<IntermediateSelectStatement>(r->node).directives)
    if (const auto* i = std::get_if<IndexDirective>(&d)) return i->predicate.to_text();
  return "no index";
}

TEST(IndexDirective, ReaderFailuresAndTrees) {
  const std::string prefix = "could not parse a predicate index expression: ";
  const std::string max = std::string(32, 'f');
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"1 & 2", prefix + "unexpected ` ` at position 1"},
      {"(1|2", prefix + "unexpected end of input"},
      {"1)", prefix + "unexpected `)` at position 1"},
      {"g", prefix + "unexpected `g` at position 0"},
      {"1" + max, prefix + "invalid identifier at position 0"},
      {std::string(8, '0') + max, max},
      {"1a&(2B|3)", "(1a & (2b | 3))"},
      {"", "failed to parse predicate index expression"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(converted("select a from stream for index('" + c.text + "')"), c.want) << c.text;
  }
}

}  // namespace
}  // namespace oskel::queries
