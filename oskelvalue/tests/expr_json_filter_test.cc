// A compiled filter answered from raw JSON text reading only its members gives the same answer as
// the filter over the whole document.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "oskel/json/validate.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/json_filter.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/json/predicate.h"
#include "json_random_documents.h"

namespace oskel::expr {
namespace {

using value::JsonColumnAccessors;
using value::Member;
using value::PredicateRequirementBuilder;
using value::Value;

CompiledExpression compile_filter(std::string_view text) {
  auto parsed = parse_expression(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  auto tree = into_intermediate(std::move(*parsed));
  EXPECT_TRUE(tree.has_value()) << text;
  RecordColumnState state;
  auto compiled = compile_record_condition(std::move(*tree), EvalRequirements::value(), state);
  EXPECT_TRUE(compiled.has_value()) << text;
  EXPECT_EQ(state.this_col, std::optional<uint64_t>(0)) << text;
  return std::move(*compiled);
}

JsonColumnAccessors members_of(std::initializer_list<std::string_view> names) {
  PredicateRequirementBuilder req;
  for (std::string_view n : names) req.member_of_this(n);
  return req.compile_accessors();
}

// The reference: the whole top-level object read into values, then the filter.
bool whole_document_answer(const CompiledExpression& filter, std::string_view text) {
  json::JsonScanner scanner;
  std::vector<Member> scratch;
  const Value doc = value::read_whole_json_object(text, scanner, scratch);
  const Value r = filter.evaluate(std::nullopt, std::span<const Value>(&doc, 1));
  return r.is_bool() && r.as_bool();
}

TEST(JsonFilter, ClefLines) {
  const CompiledExpression filter = compile_filter("StatusCode = 404");
  JsonColumnAccessors members = members_of({"StatusCode"});
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {R"({"@t":"2024-05-10T10:11:12Z","@l":"Error","StatusCode":404,"Elapsed":1.5})", true},
      {R"({"@t":"2024-05-10T10:11:12Z","StatusCode":200})", false},
      {R"({"StatusCode":404.0})", true},
      {R"({"StatusCode":"404"})", false},
      {R"({"Scope":{"StatusCode":404}})", false},
      {R"({"Tags":[{"StatusCode":404}]})", false},
      {R"({"StatusCode":200,"StatusCode":404})", true},
      {R"({"Status\u0043ode":404})", true},
      {R"([{"StatusCode":404}])", false},
  };
  json::JsonScanner scanner;
  JsonFilterScratch scratch;
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate_filter_on_json(filter, members, c.text, scanner, scratch), c.want) << c.text;
    EXPECT_EQ(whole_document_answer(filter, c.text), c.want) << c.text;
    EXPECT_TRUE(scratch.members.empty());
  }
  // Malformed text has no meaningful answer; it is read without harm.
  for (const char* bad : {R"({"StatusCode":404)", "", "{", R"({"StatusCode":)", "\"StatusCode\""}) {
    (void)evaluate_filter_on_json(filter, members, bad, scanner, scratch);
  }
}

// Random documents (compact or spaced, with repeated and escaped names) through several filter
// shapes: over every well-formed one, the member-only answer is the whole-document answer; the
// malformed ones are read too, for the sanitizers.
TEST(JsonFilter, SameAnswersAsWholeDocument) {
  struct Shape {
    const char* text;
    std::initializer_list<std::string_view> members;
  };
  const Shape shapes[] = {
      {"a = 0", {"a"}},
      {"a = 'plain' or b > 1", {"a", "b"}},
      {"b <> null and not (a = true)", {"a", "b"}},
      {"a_rather_long_member_name < b", {"a_rather_long_member_name", "b"}},
      {"a", {"a"}},
  };
  json::JsonScanner scanner;
  JsonFilterScratch scratch;
  for (const Shape& shape : shapes) {
    const CompiledExpression filter = compile_filter(shape.text);
    JsonColumnAccessors members = members_of(shape.members);
    value::json_testing::RandomJson gen(43);
    size_t hits = 0;
    size_t checked = 0;
    for (int round = 0; round < 3000; ++round) {
      const std::string doc = gen.document();
      const bool got = evaluate_filter_on_json(filter, members, doc, scanner, scratch);
      if (!json::validate_ingested_json_object(doc).has_value()) continue;
      ++checked;
      const bool want = whole_document_answer(filter, doc);
      ASSERT_EQ(got, want) << shape.text << " over " << doc;
      hits += want;
    }
    EXPECT_GT(checked, 500u) << shape.text;
    // The shapes are chosen so that the comparison also covers true answers.
    if (std::string_view(shape.text) != "a") {
      EXPECT_GT(hits, 0u) << shape.text;
    }
  }
}

}  // namespace
}  // namespace oskel::expr
