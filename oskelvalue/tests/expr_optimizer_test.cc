#include "oskel/value/expr/optimizer/optimize.h"

#include <gtest/gtest.h>

#include "expr_test_support.h"
#include "oskel/testing/bounded_stack.h"

#include <functional>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/value/expr/intermediate.h"
#include "oskel/value/expr/parser.h"
#include "oskel/value/expr/text_form.h"
#include "oskel/value/functions/regex_intrinsics.h"

namespace oskel::expr {
namespace {

using E = Expression;

E convert(std::string_view text) {
  auto p = parse_expression(text);
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().message());
  if (!p) return E();
  auto e = into_intermediate(std::move(*p));
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : E();
}

std::string source(const E& e) { return to_source(e).value_or("<unwritable>"); }

struct PassCase {
  std::string_view text;
  std::string_view want;  // the source text of the result
};

void check_pass(Expression (*pass)(Expression), std::span<const PassCase> cases) {
  for (const PassCase& c : cases) EXPECT_EQ(source(pass(convert(c.text))), c.want) << c.text;
}

TEST(ExprOptimizerTest, ConstantDatetimes) {
  const PassCase cases[] = {
      {"kiv_datetime('2020-01-01T00:00:00Z')", "637134336000000000"},
      {"kiv_datetime('not a date')", "kiv_datetime('not a date')"},
      {"kiv_datetime(x)", "kiv_datetime(x)"},
      {"kiv_datetime(5)", "kiv_datetime(5)"},
      {"kiv_datetime('2020-01-01T00:00:00Z', 1)", "kiv_datetime('2020-01-01T00:00:00Z', 1)"},
      {"x > kiv_datetime('2020-01-01T00:00:00Z')", "x > 637134336000000000"},
  };
  check_pass(precompute_constant_datetimes, cases);
}

TEST(ExprOptimizerTest, ConstantStructures) {
  const PassCase cases[] = {
      {"[1, 'a', null]", "[1, 'a', null]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[1, 2], [3]]", "[[1, 2], [3]]"},
      {"[x, [1, 2]]", "[x, [1, 2]]"},
      {"{b: 1, a: [true]}", "{a: [true], b: 1}"},
      {"{b: x, a: {c: 1}}", "{a: {c: 1}, b: x}"},
  };
  check_pass(precompute_constant_structures, cases);
  // The folds are constants (the text form does not tell a literal from a constant).
  const E folded = precompute_constant_structures(convert("[x, [1, {b: 2, a: 1}]]"));
  const auto& outer = folded.as<E::Array>().elements;
  ASSERT_TRUE(outer[1].is<Constant>());
  const Constant& inner = outer[1].as<Constant>();
  ASSERT_TRUE(inner.is_array());
  ASSERT_TRUE(inner.as_array()[1].is_object());
  EXPECT_EQ(inner.as_array()[1].as_object().entries()[0].first, "a");
  EXPECT_FALSE(outer[0].is<Constant>());
  const E empty = precompute_constant_structures(convert("{}"));
  ASSERT_TRUE(empty.is<Constant>());
  EXPECT_TRUE(empty.as<Constant>().is_object());
}

Expression structures_then_unroll(Expression e) {
  return unroll_iterators(precompute_constant_structures(std::move(e)));
}

TEST(ExprOptimizerTest, UnrollIterators) {
  const PassCase cases[] = {
      // A chain of `or` for some, whose links are the body with the element in place.
      {"some([1, 2, 3], |x| x = 2)", "(1 = 2) or ((2 = 2) or (3 = 2))"},
      // One element: the body's value itself.
      {"some([1], |x| x = 2)", "1 = 2"},
      {"some([1], |x| x = 2 or x = 3)", "(1 = 2) or (1 = 3)"},
      {"every([1], |x| n)", "n"},
      // every: a chain of `and` over the bodies as they are.
      {"every([1, 2], |x| x = 2)", "(1 = 2) and (2 = 2)"},
      {"every([1], |x| x)", "1"},
      {"every(['a', 'b'], |x| not x)", "(not 'a') and (not 'b')"},
      {"every([[1], [2]], |x| x[0] > y)", "([1][0] > y) and ([2][0] > y)"},
      // Longer chains are balanced: the first half of the elements on the left.
      {"some([1, 2, 3, 4], |x| x = y)", "((1 = y) or (2 = y)) or ((3 = y) or (4 = y))"},
      // Left as they are: empty array, an array that is not constant, two parameters.
      {"some([], |x| x = 2)", "some([], |$0| $0 = 2)"},
      {"every([], |x| x = 2)", "every([], |$0| $0 = 2)"},
      {"some([y, 2], |x| x = 2)", "some([y, 2], |$0| $0 = 2)"},
      {"some(xs, |x| x = 2)", "some(xs, |$0| $0 = 2)"},
      {"some([1, 2], |x, y| x = 2)", "some([1, 2], |$0, $1| $0 = 2)"},
      {"some([1, 2], 5)", "some([1, 2], 5)"},
      // Nested: the inner call is unrolled first.
      {"some([1, 2], |x| some([3], |y| y = x))", "(3 = 1) or (3 = 2)"},
  };
  check_pass(structures_then_unroll, cases);
}

// A small evaluator of the forms the unrolling produces and consumes, with the semantics of the
// compiled nodes: only exactly true counts as true; `some`/`every` iterate as the iteration node
// does; `=` of an undefined operand is undefined; undefined() is undefined.
using Val = std::optional<Constant>;

Val eval(const E& e, std::vector<Val>& params) {
  switch (e.kind()) {
    case NodeKind::Constant: return e.as<Constant>();
    case NodeKind::Variable: return params.at(e.as<Variable>().number());
    case NodeKind::Call: {
      const auto& c = e.as<E::Call>();
      auto is_true = [](const Val& v) { return v && v->is_bool() && v->as_bool(); };
      auto is_false = [](const Val& v) { return v && v->is_bool() && !v->as_bool(); };
      if (c.target.form() == CallTarget::Form::Symbolic) {
        switch (c.target.op()) {
          case Operator::And:
            return Constant::boolean(is_true(eval(c.args[0], params)) &&
                                     is_true(eval(c.args[1], params)));
          case Operator::Or:
            return Constant::boolean(is_true(eval(c.args[0], params)) ||
                                     is_true(eval(c.args[1], params)));
          case Operator::Not: return Constant::boolean(!is_true(eval(c.args[0], params)));
          case Operator::Equal: {
            Val a = eval(c.args[0], params);
            if (!a) return std::nullopt;
            Val b = eval(c.args[1], params);
            if (!b) return std::nullopt;
            return Constant::boolean(*a == *b);
          }
          default: break;
        }
      } else if (c.target.form() == CallTarget::Form::ByName) {
        const std::string& name = c.target.name();
        if (name == "undefined") return std::nullopt;
        if (name == "some" || name == "every") {
          Val coll = eval(c.args[0], params);
          const auto* lambda = c.args[1].get_if<E::Lambda>();
          if (!coll || !coll->is_array() || lambda == nullptr) return std::nullopt;
          const uint64_t slot = lambda->params.at(0).number();
          for (const Constant& element : coll->as_array()) {
            if (params.size() <= slot) params.resize(slot + 1);
            params[slot] = element;
            Val r = eval(lambda->body, params);
            if (name == "some" && is_true(r)) return Constant::boolean(true);
            if (name == "every" && is_false(r)) return Constant::boolean(false);
          }
          return Constant::boolean(name == "every");
        }
      }
      break;
    }
    default: break;
  }
  ADD_FAILURE() << "not evaluated: " << source(e);
  return std::nullopt;
}

std::string shown(const Val& v) { return v ? v->to_text() : "undefined"; }

// Generated iterations over constant arrays whose bodies give booleans, numbers, strings, null
// and undefined: the unrolled form, and the fully optimized one, give what the chain of the
// operators gives (over one element, the body's value; else true exactly when some (every)
// body result is exactly true).
TEST(ExprOptimizerTest, UnrolledIterationsGiveTheChainsResult) {
  std::mt19937 rng(20);
  const char* elements[] = {"true", "false", "null", "1", "2", "'a'", "undefined()"};
  const char* leaves[] = {"x", "x", "true", "false", "1", "null", "undefined()"};
  auto pick = [&](auto& list) { return std::string(list[rng() % std::size(list)]); };
  std::function<std::string(int)> body = [&](int depth) -> std::string {
    switch (depth > 2 ? 0 : rng() % 5) {
      case 0: return pick(leaves);
      case 1: return "(" + body(depth + 1) + " = " + body(depth + 1) + ")";
      case 2: return "(" + body(depth + 1) + " and " + body(depth + 1) + ")";
      case 3: return "(" + body(depth + 1) + " or " + body(depth + 1) + ")";
      default: return "(not " + body(depth + 1) + ")";
    }
  };
  auto is_true = [](const Val& v) { return v && v->is_bool() && v->as_bool(); };
  int checked = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string array;
    const size_t n = 1 + rng() % 5;
    for (size_t k = 0; k < n; ++k) {
      std::string element = pick(elements);
      if (element == "undefined()") element = "null";  // array constants hold no undefined
      array += (k ? ", " : "") + element;
    }
    const bool every = rng() % 2 == 0;
    const std::string text =
        std::string(every ? "every" : "some") + "([" + array + "], |x| " + body(0) + ")";
    E original = precompute_constant_structures(convert(text));
    // The chain's value, from the body evaluated once per element.
    const auto& call = original.as<E::Call>();
    const auto& lambda = call.args[1].as<E::Lambda>();
    const uint64_t slot = lambda.params.at(0).number();
    std::vector<Val> params(slot + 1);
    std::vector<Val> results;
    for (const Constant& element : call.args[0].as<Constant>().as_array()) {
      params[slot] = element;
      results.push_back(eval(lambda.body, params));
    }
    Val want = results.front();
    if (results.size() > 1) {
      bool verdict = every;
      for (const Val& r : results) verdict = every ? verdict && is_true(r) : verdict || is_true(r);
      want = Constant::boolean(verdict);
    }
    params.clear();
    const E unrolled = unroll_iterators(original);
    ASSERT_FALSE(unrolled == original) << text;
    EXPECT_EQ(shown(eval(unrolled, params)), shown(want)) << text << " -> " << source(unrolled);
    params.clear();
    const E optimized = optimize_expression_tree(convert(text));
    EXPECT_EQ(shown(eval(optimized, params)), shown(want)) << text << " -> " << source(optimized);
    ++checked;
  }
  EXPECT_EQ(checked, 3000);
}

// eq_ci and ne_ci against a constant become pattern matches that read a subject that is no
// string, or is missing, as unequal to the text.
TEST(ExprOptimizerTest, CaseInsensitiveMatches) {
  const PassCase cases[] = {
      {"eq_ci(x, 'a.b')", "coalesce(match(x, '(?i)^a\\.b$'), false)"},
      {"eq_ci('a', x)", "coalesce(match(x, '(?i)^a$'), false)"},
      {"ne_ci(x, 'ab')", "not coalesce(match(x, '(?i)^ab$'), false)"},
      {"ne_ci('ab', x)", "not coalesce(match(x, '(?i)^ab$'), false)"},
      {"contains_ci(x, 'a+b')", "match(x, '(?i)a\\+b')"},
      {"contains_ci('ab', x)", "contains_ci('ab', x)"},
      {"startswith_ci(x, '(a')", "match(x, '(?i)^\\(a')"},
      {"endswith_ci(x, 'a$')", "match(x, '(?i)a\\$$')"},
      {"indexof_ci(x, 'a')", "indexofmatch(x, '(?i)a')"},
      {"lastindexof_ci(x, 'a')", "lastindexofmatch(x, '(?i)a')"},
      {"eq_ci(x, y)", "eq_ci(x, y)"},
      {"eq_ci(x, 5)", "eq_ci(x, 5)"},
      {"eq_ci(x, 'a', 'b')", "eq_ci(x, 'a', 'b')"},
      {"member_ci(x, 'a')", "member_ci(x, 'a')"},
      {"replace_ci(x, 'a', 'cost $1')", "replacematch(x, '(?i)a', 'cost $$1')"},
      {"replace_ci(x, 'a', y)", "replacematch(x, '(?i)a', replace(y, '$', '$$'))"},
      {"replace_ci(x, y, 'b')", "replace_ci(x, y, 'b')"},
      {"eq_ci(x, 'it''s')", "coalesce(match(x, '(?i)^it\\''s$'), false)"},
  };
  check_pass(rewrite_case_insensitive_matches, cases);
}

// Every ASCII character and a few multi-byte ones, quoted, match themselves and nothing else.
TEST(ExprOptimizerTest, QuotedPatternsMatchTheirTextLiterally) {
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC";
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string text = i < 128 ? std::string(1, all[i]) : all;
    auto re = value::CompiledRegex::compile("(?i)^" + quote_pattern_text(text) + "$");
    ASSERT_TRUE(re) << i;
    EXPECT_TRUE(value::regex_match(*re, value::Value::string(text)).as_bool()) << i;
    if (i < 128) {
      EXPECT_FALSE(value::regex_match(*re, value::Value::string("xx")).as_bool()) << i;
    }
  }
  // The dot of eq_ci's pattern matches only a dot; case is ignored.
  auto dot = value::CompiledRegex::compile("(?i)^A" + quote_pattern_text(".") + "b$");
  ASSERT_TRUE(dot);
  EXPECT_TRUE(value::regex_match(*dot, value::Value::string("a.B")).as_bool());
  EXPECT_FALSE(value::regex_match(*dot, value::Value::string("axb")).as_bool());
}

// replace_ci with a replacement holding "$1": the doubled dollar reaches the pattern replacement
// as a literal "$", so the digit is not read as a group.
TEST(ExprOptimizerTest, ReplaceCiTakesTheReplacementLiterally) {
  const E rewritten = rewrite_case_insensitive_matches(convert("replace_ci(x, 'A(b', 'cost $1')"));
  const auto& args = rewritten.as<E::Call>().args;
  auto re = value::CompiledRegex::compile(args[1].as<Constant>().as_str());
  ASSERT_TRUE(re);
  const value::Value out = value::regex_replace_match(
      *re, value::Value::string("xa(B y"), value::Value::string(args[2].as<Constant>().as_str()));
  EXPECT_EQ(out.as_str(), "xcost $1 y");
}

TEST(ExprOptimizerTest, ReorderAndOr) {
  const PassCase cases[] = {
      // A constant (1) before an accessor (10).
      {"x and true", "true and x"},
      // Equal weights keep the chain order.
      {"a and b and c and d", "(a and b) and (c and d)"},
      {"d and c and b and a", "(d and c) and (b and a)"},
      // The `or` stays one operand of the `and` chain; inside it, b and c are ordered too.
      // Weights: d 19, a.b.c 39, the `or` 73.
      {"a.b.c and (f(x, y) or b) and d", "d and (a.b.c and (b or f(x, y)))"},
      // Sorted: 1 (1), x (10), x = 1 (19), f(x, y) (28).
      {"f(x, y) or x = 1 or x or 1", "(1 or x) or ((x = 1) or f(x, y))"},
      // Chains below other nodes are reached.
      {"[x and true]", "[true and x]"},
      {"if x and true then 1 else 2", "if true and x then 1 else 2"},
      {"not (x or false)", "not (false or x)"},
  };
  check_pass(reorder_and_or, cases);
}

TEST(ExprOptimizerTest, Weights) {
  const PassCase cases[] = {
      {"1", "1"},
      {"x", "19"},  // accessor 10 + this() variable 9
      {"f()", "2"},
      {"f(1)", "5"},
      {"f(1, 2)", "10"},
      {"f(1, 2, 3)", "15"},
      {"f(1, 2, 3, 4)", "24"},
      {"f(1, 2, 3, 4, 5)", "25"},
      {"[1, 2]", "13"},
      {"{a: 1}", "16"},
      {"|x| x", "14"},
      {"let {a: 1} in a", "16"},  // block 6 + binding 1 + body variable 9
      {"if true then 1 else 2", "6"},
      {"x[1]", "30"},
  };
  for (const PassCase& c : cases) {
    EXPECT_EQ(std::to_string(expression_weight(convert(c.text))), c.want) << c.text;
  }
}

TEST(ExprOptimizerTest, AllPassesInOrder) {
  const PassCase cases[] = {
      {"some(['A', 'b'], |s| eq_ci(x, s)) and y > kiv_datetime('2020-01-01T00:00:00Z')",
       "(y > 637134336000000000) and (coalesce(match(x, '(?i)^A$'), false) or "
       "coalesce(match(x, '(?i)^b$'), false))"},
      {"x = {b: [1], a: 2}", "x = {a: 2, b: [1]}"},
  };
  check_pass(optimize_expression_tree, cases);
}

// The deepest trees the parser accepts go through the five passes on a bounded stack, nested
// `and`/`or` chains of alternating operators included.
TEST(ExprOptimizerTest, DeepestAcceptedTreesFitABoundedStack) {
  constexpr size_t kStack = 1u << 20;
  const uint32_t n = kMaxParseRecursion - 2;
  std::vector<std::string> texts;
  texts.push_back(std::string(n, '(') + "1" + std::string(n, ')'));
  std::string alternating = "x";
  for (uint32_t i = 0; i + 4 < n / 2; ++i) alternating = "(a and (b or " + alternating + "))";
  texts.push_back(alternating);
  std::string sums = "x";
  for (uint32_t i = 0; i + 3 < kMaxTreeHeight; ++i) sums += "+1";
  texts.push_back(sums);
  std::string arrays;
  for (uint32_t i = 0; i < n; ++i) arrays += "[";
  arrays += "1";
  for (uint32_t i = 0; i < n; ++i) arrays += "]";
  texts.push_back("some(" + arrays + ", |v| eq_ci(v, 'A'))");
  std::string ors = "a0";
  for (int i = 1; i < 20000; ++i) ors += " or a" + std::to_string(i % 10);
  texts.push_back(ors);
  // A long constant array unrolls to a low chain.
  std::string elements;
  for (int i = 0; i < 180000; ++i) elements += (i ? "," : "") + std::to_string(i);
  texts.push_back("some([" + elements + "], |x| x = a)");
  texts.push_back("every([" + elements + "], |x| x > b)");
  for (const std::string& text : texts) {
    oskel::testing::on_bounded_stack(kStack, [&text] {
      const E tree = convert(text);
      const E optimized = optimize_expression_tree(tree);
      EXPECT_GT(expression_weight(optimized), 0u) << text.substr(0, 30);
    });
  }
}

}  // namespace
}  // namespace oskel::expr
