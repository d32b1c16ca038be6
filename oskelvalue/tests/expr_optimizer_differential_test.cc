// The optimizer's passes agree: generated expressions evaluate alike fully optimized and with only
// the rewrites that define answers (some/every over constant arrays unrolled, the case-insensitive
// tests as pattern matches), over documents that give the members booleans, numbers, strings,
// arrays and nothing at all. Then the answers those rewrites define, end to end.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "oskel/testing/expr_eval_support.h"
#include "oskel/value/expr/optimizer/optimize.h"
#include "oskel/value/expr/text_form.h"

namespace oskel::expr {
namespace {

using testing::intermediate;
using testing::json;
using testing::show;

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string expression(int depth) {
    if (depth >= 3) return leaf();
    switch (pick(14)) {
      case 0: return leaf();
      case 1: return "(" + expression(depth + 1) + " = " + expression(depth + 1) + ")";
      case 2: return "(" + expression(depth + 1) + " < " + expression(depth + 1) + ")";
      case 3: return "(" + expression(depth + 1) + " and " + expression(depth + 1) + ")";
      case 4: return "(" + expression(depth + 1) + " or " + expression(depth + 1) + ")";
      case 5: return "(not " + expression(depth + 1) + ")";
      case 6:
        return "(if " + expression(depth + 1) + " then " + expression(depth + 1) + " else " +
               expression(depth + 1) + ")";
      case 7:
      case 8: return iteration(depth);
      case 9: return text_test();
      case 10:
        return "replace_ci(" + subject() + ", " + one_of(kPatterns) + ", " + one_of(kReplacements) +
               ")";
      case 11: return "(" + member() + " = " + one_of(kStructures) + ")";
      case 12: return "(" + member() + " > kiv_datetime(" + one_of(kDates) + "))";
      default: return "coalesce(" + expression(depth + 1) + ", " + leaf() + ")";
    }
  }

 private:
  static constexpr const char* kLeaves[] = {"x",   "y",    "s",     "1",    "2",
                                            "'a'", "true", "false", "null", "undefined()"};
  static constexpr const char* kArrays[] = {
      "[1, 2, 3]",     "[true]", "[false, true]", "['a', 'A']", "[1, 'a', true, null]",
      "[[1], [2, 3]]", "[]",     "[null]"};
  static constexpr const char* kPatterns[] = {"'a'", "'A.b'", "'.'", "'a$'", "'(x'", "''", "'B'"};
  static constexpr const char* kReplacements[] = {"'r'", "'$1'", "'$$'", "'x$0y'", "y", "s"};
  static constexpr const char* kTextTests[] = {"eq_ci",         "ne_ci",       "contains_ci",
                                               "startswith_ci", "endswith_ci", "indexof_ci",
                                               "lastindexof_ci"};
  static constexpr const char* kStructures[] = {"[1, 2]", "{b: 1, a: 'x'}", "[x, [1]]", "{}", "[]"};
  static constexpr const char* kDates[] = {"'2020-01-01T00:00:00Z'", "'nonsense'", "'2021-06-30'"};

  uint32_t pick(uint32_t n) { return rng_() % n; }
  template <size_t N>
  std::string one_of(const char* const (&list)[N]) {
    return list[pick(N)];
  }
  std::string leaf() { return one_of(kLeaves); }
  std::string member() { return one_of({"x", "y", "s"}); }
  std::string one_of(std::initializer_list<const char*> list) {
    return *(list.begin() + pick(static_cast<uint32_t>(list.size())));
  }
  std::string subject() { return pick(2) ? member() : "v"; }

  // some/every over a constant array (folded by the optimizer, then unrolled) or a member, with
  // bodies that give booleans, elements, strings or nothing.
  std::string iteration(int depth) {
    const std::string collection = pick(4) ? one_of(kArrays) : member();
    std::string body;
    switch (pick(6)) {
      case 0: body = "v"; break;
      case 1: body = "v = " + leaf(); break;
      case 2: body = "(v = " + leaf() + ") or " + expression(depth + 1); break;
      case 3: body = "not v"; break;
      case 4: body = "eq_ci(v, " + one_of(kPatterns) + ")"; break;
      default: body = expression(depth + 1); break;
    }
    return std::string(pick(2) ? "some" : "every") + "(" + collection + ", |v| " + body + ")";
  }

  std::string text_test() {
    const std::string name = one_of(kTextTests);
    if (pick(3) == 0) return name + "(" + one_of(kPatterns) + ", " + member() + ")";
    return name + "(" + member() + ", " + one_of(kPatterns) + ")";
  }

  std::mt19937 rng_;
};

TEST(ExprOptimizerDifferentialTest, OptimizedEvaluationAgreesWithTheDefiningRewrites) {
  const char* documents[] = {
      "{\"x\": 1, \"y\": \"a\", \"s\": \"A.b\"}",
      "{\"x\": true, \"y\": null, \"s\": \"xa.Bz\"}",
      "{\"x\": [1, 2], \"y\": false, \"s\": 5}",
      "{\"x\": 637134336000000001, \"y\": {\"a\": 1}, \"s\": \"(X\"}",
      "{}",
  };
  Generator gen(2020);
  int compared = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = gen.expression(0);
    const Expression tree = intermediate(text);
    // The reference: the defining rewrites alone (arrays must be constants to be unrolled).
    auto plain = link_and_compile_optimized(
        rewrite_case_insensitive_matches(unroll_iterators(precompute_constant_structures(tree))));
    auto optimized = optimize_expression(tree);
    ASSERT_EQ(plain.has_value(), optimized.has_value()) << text;
    if (!plain) continue;  // a pattern the engine refuses, refused both ways
    for (const char* doc : documents) {
      value::ValueSlots a;
      a.set(1, json(doc));
      value::ValueSlots b;
      b.set(1, json(doc));
      EXPECT_EQ(show(optimized->evaluate_with_slots(std::move(b), std::nullopt, {})),
                show(plain->evaluate_with_slots(std::move(a), std::nullopt, {})))
          << text << "\n  optimized: " << to_source(optimize_expression_tree(tree)).value_or("?")
          << "\n  over " << doc;
      ++compared;
    }
  }
  EXPECT_GT(compared, 15000);
}

// Rewritten tests end to end: what the optimized program answers (the program of every filter,
// predicate and query), and what the built-in or the iteration answers where a call is not
// rewritten.
TEST(ExprOptimizerDifferentialTest, RewrittenTextTestsEndToEnd) {
  struct Case {
    const char* text;
    const char* document;
    const char* optimized;
    const char* plain;  // the call left to the built-in or the iteration node
  };
  const Case cases[] = {
      {"eq_ci(x, 'a.b')", "{\"x\": \"A.B\"}", "true", "true"},
      {"eq_ci(x, 'a.b')", "{\"x\": \"axb\"}", "false", "false"},  // the dot matches only a dot
      {"eq_ci(x, 'a.b')", "{\"x\": 5}", "false", "false"},        // not a string: unequal
      {"eq_ci(x, 'a.b')", "{\"x\": null}", "false", "false"},
      // A missing subject is unequal to the text too.
      {"eq_ci(x, 'a.b')", "{}", "false", "undefined"},
      {"ne_ci(x, 'a.b')", "{\"x\": 5}", "true", "true"},
      {"ne_ci(x, 'a.b')", "{}", "true", "undefined"},
      {"ne_ci(x, 'a.b')", "{\"x\": \"A.B\"}", "false", "false"},
      {"ne_ci('A.B', x)", "{\"x\": \"a.b\"}", "false", "false"},
      {"ne_ci('A.B', x)", "{}", "true", "undefined"},
      // The "$" of a constant replacement is taken literally: "$1" is not a group.
      {"replace_ci(x, 'B(', 'cost $1')", "{\"x\": \"ab(c\"}", "\"acost $1c\"", "\"acost $1c\""},
      {"replace_ci(x, 'b', y)", "{\"x\": \"aBc\", \"y\": \"$0$$\"}", "\"a$0$$c\"", "\"a$0$$c\""},
      // Unrolled chains: only exactly true counts, and one element gives the body's value.
      {"some([1, 2], |v| v)", "{}", "false", "false"},
      {"every([1, 2], |v| v)", "{}", "false", "true"},
      {"every([1], |v| undefined())", "{}", "undefined", "true"},
      {"every([1], |v| n)", "{\"n\": 3}", "3", "true"},
      {"every([1], |v| n)", "{}", "undefined", "true"},
      {"every([1, 2], |v| n)", "{\"n\": 3}", "false", "true"},
      {"every([1, 2], |v| n)", "{\"n\": true}", "true", "true"},
      {"some([true], |v| v)", "{}", "true", "true"},
      {"some([1], |v| v)", "{}", "1", "false"},
      {"some([1, 2], |v| n)", "{\"n\": true}", "true", "true"},
  };
  for (const Case& c : cases) {
    for (bool optimize : {false, true}) {
      const Expression tree = intermediate(c.text);
      auto program = optimize ? optimize_expression(tree) : link_and_compile_optimized(tree);
      ASSERT_TRUE(program) << c.text;
      value::ValueSlots slots;
      slots.set(1, json(c.document));
      EXPECT_EQ(show(program->evaluate_with_slots(std::move(slots), std::nullopt, {})),
                optimize ? c.optimized : c.plain)
          << c.text << " over " << c.document << (optimize ? " (optimized)" : "");
    }
  }
}

// Calls whose unrolling would copy more than the budget allows answer as their chains would.
TEST(ExprOptimizerDifferentialTest, IterationsTooLargeToUnrollAnswerAsTheirChains) {
  std::string big = "[";
  for (int i = 0; i < 200000; ++i) big += (i ? ", " : "") + std::to_string(i);
  big += "]";
  struct Case {
    std::string text;
    const char* document;
    const char* want;
    bool kept = true;  // left to the iteration (or bound by a `let`) rather than unrolled
  };
  const std::string copies = "v = v and v = v and v = v";  // the element six times over
  const std::vector<Case> cases = {
      {"every(" + big + ", |v| v = v and n)", "{\"n\": 1}", "false"},
      {"every(" + big + ", |v| v = v and n)", "{\"n\": true}", "true"},
      {"every(" + big + ", |v| n)", "{\"n\": 1}", "false", false},  // within the budget
      {"some(" + big + ", |v| v = 5 and n)", "{\"n\": true}", "true"},
      {"some(" + big + ", |v| v = 5 and n)", "{\"n\": 1}", "false"},
      // One element that is copied too often: the body's value with the element in place.
      {"every([" + big + "], |v| if " + copies + " then n else 0)", "{\"n\": 7}", "7"},
      {"some([" + big + "], |v| if " + copies + " then n else 0)", "{}", "undefined"},
  };
  for (const Case& c : cases) {
    const Expression optimized = optimize_expression_tree(intermediate(c.text));
    const auto* call = optimized.get_if<Expression::Call>();
    const bool kept = optimized.is<Expression::Block>() ||
                      (call != nullptr && call->target.form() == CallTarget::Form::ByName);
    EXPECT_EQ(kept, c.kept) << c.text.substr(0, 40);
    auto program = optimize_expression(intermediate(c.text));
    ASSERT_TRUE(program) << c.text.substr(0, 40);
    value::ValueSlots slots;
    slots.set(1, json(c.document));
    EXPECT_EQ(show(program->evaluate_with_slots(std::move(slots), std::nullopt, {})), c.want)
        << c.text.substr(0, 40) << " over " << c.document;
  }
}

}  // namespace
}  // namespace oskel::expr
