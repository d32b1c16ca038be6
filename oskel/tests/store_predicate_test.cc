// Compiling a filter predicate for the store: the span it runs in and the failures of each stage.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oskel/oskel/query/compile_predicate.h"

namespace oskel::query {
namespace {

TEST(StorePredicate, CompilesOnItsOwnAndCompletesItsSpan) {
  StoreSpan span("predicate {filter}", "filter", "a > 5 and id() < 3");
  auto compiled = compile_predicate_in_span(span, "a > 5 and id() < 3");
  ASSERT_TRUE(compiled) << compiled.error().full_message();
  EXPECT_EQ((*compiled)->access(), value::PredicateDocumentAccess::Members);
  EXPECT_TRUE(span.entered() && span.completed() && span.exited());
  EXPECT_EQ(span.property("error"), nullptr);
  EXPECT_EQ(span.target(), "oskel::store");

  // The record predicate reads the id and the members it names.
  EXPECT_TRUE((*compiled)->test(2, R"({"a":6})"));
  EXPECT_FALSE((*compiled)->test(3, R"({"a":6})"));
  EXPECT_FALSE((*compiled)->test(2, R"({"a":5})"));
  EXPECT_FALSE((*compiled)->test(std::nullopt, R"({"a":6})"));

  // The store handle is not consulted: an empty one will do.
  auto again = compile_predicate(runtime::NamespaceHandle(), "this().b = 'x'");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->access(), value::PredicateDocumentAccess::Members);
  EXPECT_TRUE((*again)->test(std::nullopt, R"({"b":"x"})"));
}

TEST(StorePredicate, FailuresAreReturnedAndRecordedOnTheSpan) {
  struct Case {
    std::string_view filter;
    std::string_view message;  // with its causes
  };
  const Case cases[] = {
      {"a >",
       "unexpected token Token { span: \">\", pos: 2, kind: GreaterThan } at pos 2, expected "
       "[\"end of input\"]"},
      {"nosuch(a)", "error linking an expression: undefined name `nosuch`"},
  };
  for (const Case& c : cases) {
    StoreSpan span("predicate {filter}", "filter", std::string(c.filter));
    auto compiled = compile_predicate_in_span(span, c.filter);
    ASSERT_FALSE(compiled) << c.filter;
    EXPECT_EQ(compiled.error().full_message(), c.message) << c.filter;
    ASSERT_NE(span.property("error"), nullptr) << c.filter;
    EXPECT_EQ(*span.property("error"), compiled.error().full_message());
    EXPECT_EQ(*span.property("filter"), c.filter);
    EXPECT_TRUE(span.entered() && span.exited());
    EXPECT_FALSE(span.completed());
  }
}

}  // namespace
}  // namespace oskel::query
