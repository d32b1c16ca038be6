// The passes that give a record read a pre-filter without touching its condition: the byte
// filter of a text fragment every matching record holds ("create fragments") and the index
// instruction of the equalities a declared index covers ("choose expression equality
// indexes"). Their rules on hand-built conditions, the filters against raw record texts, and
// whole statements explained with and without `initial`.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "optimizer_test_support.h"
#include "oskel/icu/text_matching.h"
#include "oskel/queries/optimizer/fragment_passes.h"
#include "oskel/queries/optimizer/index_passes.h"
#include "oskel/queries/optimizer/optimizer_passes.h"
#include "oskel/queries/optimizer/verify_plan.h"
#include "oskel/queries/plan/plan_utils.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/runtime/capabilities/get_declared_indexes.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/index/index_term.h"

namespace oskel::queries {
namespace {

using namespace testing;

using expr::Constant;
using runtime::testing::TestObject;

std::string pattern_of(std::string_view condition) {
  std::optional<Fragment> f = predicate_fragments(parse(condition));
  return f ? f->pattern : "none";
}

// The declared indexes of a store, counting how often they are read.
class FakeIndexes final : public runtime::GetDeclaredIndexesOperations,
                          public expr::DeclaredIndexesCapability {
 public:
  explicit FakeIndexes(std::shared_ptr<int> reads, bool fails = false)
      : reads_(std::move(reads)), fails_(fails) {}
  Result<std::vector<expr::DeclaredExpressionIndex>> declared_indexes() override {
    ++*reads_;
    if (fails_) return fail(Error::generic("sys_indexes is unreadable"));
    auto index = [](u128 id, std::string_view e, std::string object, value::IndexEncoding enc) {
      expr::DeclaredExpressionIndex d;
      d.id = declared_index_id_bytes(id);
      d.expression = parse(e);
      d.object = std::move(object);
      d.encoding = static_cast<uint8_t>(enc);
      return d;
    };
    std::vector<expr::DeclaredExpressionIndex> out;
    // `b` only on another source; `flag` keeps only true values; `a` twice, the first wins.
    out.push_back(index(0x2b, "b", "other", value::IndexEncoding::Murmur3));
    out.push_back(index(0x1a, "a", "docs", value::IndexEncoding::Murmur3));
    out.push_back(index(0x1c, "a", "docs", value::IndexEncoding::Murmur3));
    out.push_back(index(0x3c, "flag", "docs", value::IndexEncoding::True));
    out.push_back(index(0x4d, "lower(c)", "docs", value::IndexEncoding::Murmur3));
    return out;
  }

 private:
  std::shared_ptr<int> reads_;
  bool fails_;
};

// A value of "get declared indexes" that does not answer with declarations.
class MuteIndexes final : public runtime::GetDeclaredIndexesOperations {};

enum class Indexes { Declared, Failing, Mute, Twice, None };

// "docs" reads raw JSON, "plain" does not; "index_store" provides the declared indexes.
runtime::NamespaceHandle store(Indexes indexes = Indexes::Declared,
                               std::shared_ptr<int> reads = std::make_shared<int>(0)) {
  runtime::NamespaceHandle ns = runtime::Namespace::create();
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>(
      "docs", [](runtime::CapabilityRequest& r) { runtime::provide_raw_json_aware_metadata(r); })));
  EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("plain")));
  auto provider = [indexes, reads](runtime::CapabilityRequest& r) {
    r.provide<runtime::GetDeclaredIndexesCapability>(
        [indexes, reads]() -> std::unique_ptr<runtime::GetDeclaredIndexesOperations> {
          if (indexes == Indexes::Mute) return std::make_unique<MuteIndexes>();
          return std::make_unique<FakeIndexes>(reads, indexes == Indexes::Failing);
        });
  };
  if (indexes != Indexes::None) {
    EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("index_store", provider)));
  }
  if (indexes == Indexes::Twice) {
    EXPECT_TRUE(ns->register_object(std::make_shared<TestObject>("index_store_2", provider)));
  }
  return ns;
}

QueryPlan read_level(std::string source, std::optional<std::string_view> condition,
                     std::vector<PlanDirective> directives = {}) {
  ReadInput r;
  r.source = std::move(source);
  if (condition) r.condition = parse(*condition);
  r.projection.push_back(parse("a"));
  r.directives = std::move(directives);
  QueryPlan p;
  p.input = std::move(r);
  return p;
}

const std::vector<PlanDirective>& directives_of(const QueryPlan& p) {
  if (const auto* del = std::get_if<DeleteInput>(&p.input)) return del->directives;
  return std::get<ReadInput>(p.input).directives;
}

std::vector<std::string> fragment_patterns(const QueryPlan& p) {
  std::vector<std::string> out;
  for (const PlanDirective& d : directives_of(p)) {
    if (const auto* f = std::get_if<FragmentsPlanDirective>(&d)) {
      out = f->matcher ? f->matcher->patterns() : std::vector<std::string>{"<no matcher>"};
    }
  }
  return out;
}

std::string index_text(const QueryPlan& p) {
  std::string out;
  for (const PlanDirective& d : directives_of(p)) {
    if (const auto* i = std::get_if<IndexPlanDirective>(&d))
      out += (out.empty() ? "" : " ") + i->predicate.to_text();
  }
  return out.empty() ? "none" : out;
}

// The leaf text of index `id` holding the term of `value` under murmur3.
std::string murmur_leaf(std::string_view id, std::string_view constant) {
  const Expression c = parse(constant);
  auto term =
      value::index_term_for_value(value::IndexEncoding::Murmur3, c.as<Constant>().to_value());
  EXPECT_TRUE(term);
  return IndexPredicate::leaf(std::string(id), std::vector<uint8_t>(term->begin(), term->end()))
      .to_text();
}

TEST(PredicateFragments, LongestPlainRun) {
  const std::string forty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  const struct {
    std::string text;
    std::optional<std::string> run;
  } cases[] = {
      {"abc", "abc"},
      {"a", std::nullopt},
      {"", std::nullopt},
      {"ab\"cdef", "cdef"},
      {"a\\b", std::nullopt},        // the backslash splits it into two single characters
      {"ab\\cd", "cd"},              // equally long runs: the last
      {"h\xC3\xA9llo w", "llo w"},   // a non-ASCII character ends a run; space is plain
      {"tab\there", "here"},         // so does a control character
      {"~!@#", "~!@#"},              // punctuation from space to tilde is plain
      {forty, forty.substr(0, 36)},  // runs of 36 and 3: the 37th character is dropped
      {forty.substr(0, 37), forty.substr(0, 36)},
      // Two runs of 36 (the x and the K are dropped): the last.
      {forty.substr(0, 36) + "x" + "0123456789" + forty, "0123456789" + forty.substr(0, 26)},
      {"x" + forty.substr(0, 36) + "\"" + forty.substr(0, 36), forty.substr(0, 36)},
  };
  for (const auto& c : cases) EXPECT_EQ(longest_plain_run(c.text), c.run) << c.text;
}

TEST(PredicateFragments, ScoresPreferLongCaseSensitiveAndIdFragments) {
  const auto score = [](std::string p, std::optional<std::string> member = std::nullopt) {
    return fragment_score(Fragment{std::move(p), std::move(member)});
  };
  EXPECT_DOUBLE_EQ(score("abc"), 2 * std::sqrt(3.0) + 8);
  EXPECT_DOUBLE_EQ(score("(?i)abc"), 2 * std::sqrt(7.0) + 2);
  // Three bytes are too short to be a case-insensitive prefix and something after it.
  EXPECT_DOUBLE_EQ(score("(?i"), 2 * std::sqrt(3.0) + 8);
  EXPECT_DOUBLE_EQ(score("abc", "UserID"), 2 * std::sqrt(3.0) + 12);
  EXPECT_DOUBLE_EQ(score("abc", "Identity"), 2 * std::sqrt(3.0) + 8);
}

TEST(PredicateFragments, FragmentsOfConditions) {
  const std::string forty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  const struct {
    std::string condition;
    std::string pattern;
  } cases[] = {
      {"Name = 'abc'", "abc"},
      {"this().a.b = 'abc'", "abc"},
      {"Name = 'a'", "none"},
      {"Name = 'ab\"cdef'", "cdef"},
      {"Name = '" + forty + "'", forty.substr(0, 36)},
      {"Name = 'a.b*c'", "a\\.b\\*c"},  // escaped for the pattern syntax
      {"Name = 'a/b c'", "a\\/b\\ c"},
      {"contains(Name, 'Abc')", "(?i)Abc"},
      {"startswith(Name, 'Abc')", "(?i)Abc"},
      {"endswith(Name, 'Abc')", "(?i)Abc"},
      {"contains_ci(Name, 'Abc')", "(?i)Abc"},
      {"startswith_ci(Name, 'Abc')", "(?i)Abc"},
      {"endswith_ci(Name, 'Abc')", "(?i)Abc"},
      // Only a member path of `this()` compared with a text, in that order, and only `=`.
      {"'abc' = Name", "none"},
      {"Name <> 'abc'", "none"},
      {"Name > 'abc'", "none"},
      {"Name = 12", "none"},
      {"lower(Name) = 'abc'", "none"},
      {"this()[0] = 'abc'", "none"},
      {"Name = Other", "none"},
      {"not (Name = 'abc')", "none"},
      {"replace(Name, 'abc')", "none"},
      // `and`: the better score, the left one on equal scores.
      {"A = 'abc' and B = 'xyz'", "abc"},
      {"A = 'abc' and UserId = 'xyz'", "xyz"},
      {"A = 'abc' and B = 'vwxyz'", "vwxyz"},
      {"A = 'abcd' and contains(B, 'vwxyz')", "abcd"},
      {"A = 1 and B = 'xyz'", "xyz"},
      {"A = 'abc' and B = 1", "abc"},
      {"A = 1 and B = 2", "none"},
      // `or`: both sides, compatible patterns, the longer one.
      {"X = 'abc' or contains(Y, 'ABC')", "(?i)ABC"},
      {"contains(Y, 'ABC') or X = 'abc'", "(?i)ABC"},
      {"X = 'abc' or Y = 'abc'", "abc"},
      {"X = 'abc' or Y = 'abd'", "none"},
      {"X = 'Abc' or Y = 'abc'", "none"},
      {"X = 'abc' or Y = 1", "none"},
      {"contains(X, 'abc') or contains(Y, 'ABC')", "none"},
      {"(X = 'abc' or Y = 'abc') and Z = 'a'", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_of(c.condition), c.pattern) << c.condition;

  const auto member = [](std::string_view condition) {
    auto f = predicate_fragments(parse(condition));
    return f && f->member ? *f->member : "none";
  };
  EXPECT_EQ(member("this().a.b = 'abc'"), "b");
  EXPECT_EQ(member("A = 'abc' and UserId = 'xyz'"), "UserId");

  // The message, rendered or as its template, has no member name.
  const Expression message =
      Expression::call(expr::CallTarget::symbolic(expr::Operator::Equal),
                       expr::Arguments<Expression>::of(
                           message_expression(), Expression::constant(Constant::str("hello"))));
  EXPECT_EQ(predicate_fragments(message), (Fragment{"hello", std::nullopt}));
  EXPECT_EQ(message_expression(), parse("coalesce(this().@m, this().@mt)"));
}

// Raw record texts whose value satisfies the condition must pass its byte filter, however JSON
// wrote the value; a record without the text or an escape is held back.
TEST(PredicateFragments, ByteFiltersNeverHoldBackAMatchingRecord) {
  const struct {
    std::string_view condition;
    std::vector<std::string_view> passing;
    std::vector<std::string_view> held_back;
  } cases[] = {
      {"X = 'a/bc'",
       {R"({"X":"a/bc"})", R"({"X":"a\/bc"})", R"({"X":"\u0061/bc"})", R"({"Y":"a\"b"})"},
       {R"({"X":"abc"})", R"({"X":"A/BC"})"}},
      {"Name = 'abc'", {R"({"Name":"abc"})", R"({"Name":"\u0061bc"})"}, {R"({"Name":"ABC"})"}},
      // Case-insensitive fragments fold whole characters: the Kelvin sign is a k, the long s an s.
      {"contains_ci(Name, 'kelvin')",
       {R"({"Name":"KELVIN"})",
        "{\"Name\":\"\xE2\x84\xAA"
        "elvin\"}"},
       {R"({"Name":"celsius"})"}},
      {"contains_ci(Name, 'ss')",
       {"{\"Name\":\"\xC5\xBF\xC5\xBF\"}", "{\"Name\":\"S\xC5\xBF\"}"},
       {R"({"Name":"s"})"}},
  };
  for (const auto& c : cases) {
    std::optional<FragmentsPlanDirective> filter = predicate_index_fragment(parse(c.condition));
    ASSERT_TRUE(filter && filter->matcher) << c.condition;
    EXPECT_EQ(filter->matcher->patterns().back(), kEscapePattern);
    for (std::string_view raw : c.passing)
      EXPECT_TRUE(filter->matcher->matches_any(raw)) << c.condition << " " << raw;
    for (std::string_view raw : c.held_back)
      EXPECT_FALSE(filter->matcher->matches_any(raw)) << c.condition << " " << raw;
  }
  // The text functions agree that those records match.
  EXPECT_TRUE(
      icu::text_contains_ci("\xE2\x84\xAA"
                            "elvin",
                            "kelvin"));
  EXPECT_TRUE(icu::text_contains_ci("S\xC5\xBF", "ss"));
  EXPECT_FALSE(predicate_index_fragment(parse("Name = 'a'")));
}

TEST(CreateFragmentsPass, OnlyConditionedReadsAndDeletesOfRawJsonSources) {
  runtime::NamespaceHandle ns = store(Indexes::None);
  const OptimizerPass& pass = create_fragments_pass();
  EXPECT_EQ(pass.name(), "create fragments");
  const auto rewritten = [&](QueryPlan p) {
    return pass.rewrite_with_options(std::move(p), *ns, {});
  };

  EXPECT_EQ(fragment_patterns(rewritten(read_level("docs", "Name = 'abc'"))),
            (std::vector<std::string>{"abc", "\\\\"}));
  // An existing byte filter stays alone, even one whose texts did not compile.
  for (auto existing : {FragmentsPlanDirective{}, *predicate_index_fragment(parse("X = 'xyz'"))}) {
    QueryPlan p = read_level("docs", "Name = 'abc'", {BookmarkPlanDirective{3}, existing});
    EXPECT_EQ(rewritten(p), p);
  }
  // Other directives stay in front of the new filter.
  QueryPlan with_bookmark =
      rewritten(read_level("docs", "Name = 'abc'", {BookmarkPlanDirective{3}}));
  ASSERT_EQ(directives_of(with_bookmark).size(), 2u);
  EXPECT_TRUE(std::holds_alternative<BookmarkPlanDirective>(directives_of(with_bookmark)[0]));

  for (QueryPlan p : {read_level("plain", "Name = 'abc'"), read_level("gone", "Name = 'abc'"),
                      read_level("docs", std::nullopt), read_level("docs", "Name = 'a'")}) {
    EXPECT_EQ(rewritten(p), p);
  }

  DeleteInput del;
  del.source = "docs";
  del.condition = parse("contains(Name, 'Abc')");
  QueryPlan deleting;
  deleting.input = del;
  EXPECT_EQ(fragment_patterns(rewritten(deleting)), (std::vector<std::string>{"(?i)Abc", "\\\\"}));
}

TEST(ExpressionEqualityIndexes, InstructionsOfConditions) {
  const std::string a1 = murmur_leaf("1a", "1");
  const std::string a2 = murmur_leaf("1a", "2");
  const std::string c = murmur_leaf("4d", "'x'");
  const struct {
    std::string_view condition;
    std::string instruction;
  } cases[] = {
      {"a = 1 and b = 2", a1},  // `b` is indexed on another source only
      {"a = 1 or b = 2", "none"},
      {"1 = a", a1},
      {"a = 1 or a = 2", "(" + a1 + "|" + a2 + ")"},
      {"a = 1 and (a = 2 or lower(c) = 'x')", "(" + a1 + "&(" + a2 + "|" + c + "))"},
      {"flag = true", "3c[1]"},
      {"flag = false", "none"},  // the index keeps only true values
      {"b = 2", "none"},
      {"a <> 1", "none"},
      {"not (a = 1)", "none"},
      {"a = c", "none"},
  };
  for (const auto& cs : cases) {
    auto reads = std::make_shared<int>(0);
    FakeIndexes indexes(reads);
    expr::DeclaredIndexSource source(indexes);
    auto chosen = choose_index_instruction(parse(cs.condition), source, "docs");
    EXPECT_EQ(chosen ? chosen->to_text() : "none", cs.instruction) << cs.condition;
    EXPECT_LE(*reads, 1) << cs.condition;
  }
  const std::array<uint8_t, 16> bytes = declared_index_id_bytes(make_u128(7, 0x1a));
  EXPECT_EQ(bytes[0], 0x1a);
  EXPECT_EQ(bytes[8], 7);
  EXPECT_EQ(declared_index_id(bytes), make_u128(7, 0x1a));
}

TEST(ExpressionEqualityIndexes, PassAddsOneInstructionOrLeavesTheLevel) {
  const OptimizerPass& pass = expression_equality_indexes_pass();
  EXPECT_EQ(pass.name(), "choose expression equality indexes");
  const std::string a1 = murmur_leaf("1a", "1");
  {
    auto reads = std::make_shared<int>(0);
    runtime::NamespaceHandle ns = store(Indexes::Declared, reads);
    const auto rewritten = [&](QueryPlan p) {
      return pass.rewrite_with_options(std::move(p), *ns, {});
    };
    EXPECT_EQ(index_text(rewritten(read_level("docs", "a = 1 and b = 2"))), a1);
    EXPECT_EQ(*reads, 1);
    // Without an equality against a constant the declarations are not read.
    QueryPlan no_equality = read_level("docs", "a > 1");
    EXPECT_EQ(rewritten(no_equality), no_equality);
    EXPECT_EQ(*reads, 1);
    // An index argument already there: one argument, the intersection, placed last.
    QueryPlan directed = rewritten(read_level(
        "docs", "a = 1",
        {PlanDirective{IndexPlanDirective{IndexPredicate::leaf("1f")}}, BookmarkPlanDirective{2}}));
    ASSERT_EQ(directives_of(directed).size(), 2u);
    EXPECT_TRUE(std::holds_alternative<BookmarkPlanDirective>(directives_of(directed)[0]));
    EXPECT_EQ(index_text(directed), "(1f[1]&" + a1 + ")");
    // Running the pass again intersects again: it is in the list once.
    EXPECT_EQ(index_text(rewritten(directed)), "((1f[1]&" + a1 + ")&" + a1 + ")");
    auto verified = catch_panic([&] { return verify_plan(rewritten(directed)); });
    EXPECT_TRUE(verified);

    for (QueryPlan p : {read_level("docs", std::nullopt), read_level("other", "a = 1"),
                        read_level("gone", "a = 1")}) {
      EXPECT_EQ(rewritten(p), p);
    }
    DeleteInput del;
    del.source = "docs";
    del.condition = parse("a = 1");
    QueryPlan deleting;
    deleting.input = del;
    EXPECT_EQ(index_text(rewritten(deleting)), a1);
  }
  // No provider, two, one whose value gives no declarations, one whose read fails.
  for (Indexes kind : {Indexes::None, Indexes::Twice, Indexes::Mute, Indexes::Failing}) {
    runtime::NamespaceHandle ns = store(kind);
    QueryPlan p = read_level("docs", "a = 1");
    EXPECT_EQ(pass.rewrite_with_options(p, *ns, {}), p) << static_cast<int>(kind);
  }
}

// The explain answer of a statement planned through the front door.
std::string explain(std::string_view query) { return planned_explain(store(), query); }

struct Golden {
  std::string query;
  std::string before;  // planned `for initial`
  std::string after;   // planned with every pass
};

TEST(FragmentsAndIndexesExplain, GoldenPlans) {
  const std::string a1 = murmur_leaf("1a", "1");
  const std::string run = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::vector<Golden> goldens = {
      {"select a from plain where a = 1 and b = 2",
       "(records)\n"
       "source id: plain\n"
       "bounds: ..\n"
       "condition: (a = 1) and (b = 2)\n"
       "condition source: full value\n"
       "projection: [a]\n"
       "projection source: full value\n",
       "(records)\n"
       "source id: plain\n"
       "bounds: ..\n"
       "condition: (a = 1) and (b = 2)\n"
       "condition source: full value\n"
       "projection: [a]\n"
       "projection source: full value\n"},
      {"select Name from docs where this().Name = 'abc'",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: Name = 'abc'\n"
       "condition source: full value\n"
       "projection: [Name]\n"
       "projection source: full value\n",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: col(0) = 'abc'\n"
       "condition source: [Name]\n"
       "projection: [col(0)]\n"
       "projection source: none\n"
       "fragments: [/abc/, /\\\\/]\n"
       "\n"
       "applied optimizations:\n"
       " - create fragments\n"
       " - compute record source columns\n"},
      // The 37th plain character is dropped; "xy" and "z" are shorter runs.
      {"select Name from docs where Name = '" + run + "_xy\"z'",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: Name = '" +
           run +
           "_xy\"z'\n"
           "condition source: full value\n"
           "projection: [Name]\n"
           "projection source: full value\n",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: col(0) = '" +
           run +
           "_xy\"z'\n"
           "condition source: [Name]\n"
           "projection: [col(0)]\n"
           "projection source: none\n"
           "fragments: [/" +
           run +
           "/, /\\\\/]\n"
           "\n"
           "applied optimizations:\n"
           " - create fragments\n"
           " - compute record source columns\n"},
      // Only `a` is indexed on this source: one index leaf, the condition unchanged.
      {"select a from docs where a = 1 and b = 2",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: (a = 1) and (b = 2)\n"
       "condition source: full value\n"
       "projection: [a]\n"
       "projection source: full value\n",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: (col(0) = 1) and (col(1) = 2)\n"
       "condition source: [a, b]\n"
       "projection: [col(0)]\n"
       "projection source: none\n"
       "index: " +
           a1 +
           "\n"
           "\n"
           "applied optimizations:\n"
           " - choose expression equality indexes\n"
           " - compute record source columns\n"},
      // The `index` directive's instruction is intersected with the chosen one, and a fragment
      // joins them.
      {"select a from docs where a = 1 and Name = 'abc' for index('1f')",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: (a = 1) and (Name = 'abc')\n"
       "condition source: full value\n"
       "projection: [a]\n"
       "projection source: full value\n"
       "index: 1f[1]\n",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: (col(1) = 1) and (col(0) = 'abc')\n"
       "condition source: [Name, a]\n"
       "projection: [col(1)]\n"
       "projection source: none\n"
       "fragments: [/abc/, /\\\\/]\n"
       "index: (1f[1]&" +
           a1 +
           ")\n"
           "\n"
           "applied optimizations:\n"
           " - create fragments\n"
           " - choose expression equality indexes\n"
           " - compute record source columns\n"},
      // Nothing to index or filter: no pass is listed.
      {"select a from docs where a > 1",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: a > 1\n"
       "condition source: full value\n"
       "projection: [a]\n"
       "projection source: full value\n",
       "(records)\n"
       "source id: docs\n"
       "bounds: ..\n"
       "condition: col(0) > 1\n"
       "condition source: [a]\n"
       "projection: [col(0)]\n"
       "projection source: none\n"
       "\n"
       "applied optimizations:\n"
       " - compute record source columns\n"},
  };
  for (const Golden& g : goldens) {
    const std::string initial =
        g.query.find(" for ") == std::string::npos ? " for initial" : ", initial";
    EXPECT_EQ(explain("explain " + g.query + initial), g.before) << g.query;
    EXPECT_EQ(explain("explain " + g.query), g.after) << g.query;
  }
  // Planning verifies every level; a broken plan would stop the program there.
  for (const Golden& g : goldens) {
    auto parsed = parse_query(g.query);
    ASSERT_TRUE(parsed);
    auto planned = catch_panic([&] { return plan(std::move(*parsed), store()); });
    EXPECT_TRUE(planned) << g.query << ": " << (planned ? "" : planned.error().message());
  }
}

}  // namespace
}  // namespace oskel::queries
