// Compiling a filter predicate for the store: the span it runs in and the failures of each stage.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oskel/oskel/query/compile_predicate.h"
#include "oskel/value/value/value_slots.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/json/write.h"

namespace oskel::query {
namespace {

TEST(StorePredicate, CompilesOnItsOwnAndCompletesItsSpan) {
  StoreSpan span("predicate {filter}", "filter", "a > 5 and id() < 3");
  auto compiled = compile_predicate_in_span(span, "a > 5 and id() < 3");
  ASSERT_TRUE(compiled) << compiled.error().full_message();
  EXPECT_EQ(compiled->this_access.access(), value::PredicateDocumentAccess::Members);
  EXPECT_TRUE(span.entered() && span.completed() && span.exited());
  EXPECT_EQ(span.property("error"), nullptr);
  EXPECT_EQ(span.target(), "oskel::store");

  value::ValueSlots slots;
  slots.set(compiled->id_slot, value::parse_json_bytes("2").value());
  slots.set(compiled->this_slot, value::parse_json_bytes(R"({"a": 6})").value());
  EXPECT_EQ(value::write_json_string(
                compiled->program.evaluate_with_slots(std::move(slots), std::nullopt, {})),
            "true");

  // The store handle is not consulted: an empty one will do.
  auto again = compile_predicate(runtime::NamespaceHandle(), "this().b = 'x'");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->this_access.access(), value::PredicateDocumentAccess::Members);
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
