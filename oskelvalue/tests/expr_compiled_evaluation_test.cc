// Compiling linked expressions and evaluating them: each node kind's result, undefined values and
// non-booleans where booleans are expected, registers of blocks and iterations, the now register,
// pattern errors and the built-in make_id.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/testing/expr_eval_support.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/compiler.h"
#include "oskel/value/expr/json_form.h"
#include "oskel/value/expr/linker.h"
#include "oskel/value/functions/numeric_functions.h"
#include "oskel/value/json/columnar.h"

namespace oskel::expr {
namespace {

using testing::evaluate_text;
using testing::intermediate;
using testing::json;
using testing::row_of;
using testing::show;
using value::Value;

std::string nested_groups(int depth) {
  return std::string(static_cast<size_t>(depth), '(') + "a" +
         std::string(static_cast<size_t>(depth), ')');
}

TEST(CompiledEvaluation, ResultsOfEveryNodeKind) {
  struct Case {
    std::string text;
    std::vector<std::string_view> row;
    std::optional<uint64_t> query_time;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Indexing: only a whole number inside the array selects; a string selects a member.
      {"[10, 20, 30][1]", {}, {}, "20"},
      {"[10, 20, 30][1.5]", {}, {}, "undefined"},
      {"[10, 20, 30][-1]", {}, {}, "undefined"},
      {"[10, 20, 30][concat('a', 'b')]", {}, {}, "undefined"},
      {"[10, 20, 30][3]", {}, {}, "undefined"},
      {"{a: 1}[0]", {}, {}, "undefined"},
      {"{a: 1}[concat('a', '')]", {}, {}, "1"},
      {"'abc'[0]", {}, {}, "undefined"},
      {"col(0)[1]", {"[1, {\"x\": 2}]"}, {}, "{\"x\":2}"},
      // Literals built at run time: one undefined part makes the whole undefined.
      {"[1, col(0)]", {"2"}, {}, "[1,2]"},
      {"[1, undefined()]", {}, {}, "undefined"},
      {"{b: 1, a: col(0)}", {"\"x\""}, {}, "{\"a\":\"x\",\"b\":1}"},
      {"{a: 1, b: undefined()}", {}, {}, "undefined"},
      // Constants are prepared once.
      {"[1, 'two', {c: null}]", {}, {}, "[1,\"two\",{\"c\":null}]"},
      {"123456789012345678901234567890123", {}, {}, "123456789012345678901234567890123"},
      {"1.50", {}, {}, "1.50"},
      // not, coalesce and conditionals: only exactly true counts as true.
      {"not undefined()", {}, {}, "true"},
      {"not null", {}, {}, "true"},
      {"not 1", {}, {}, "true"},
      {"not true", {}, {}, "false"},
      {"coalesce(null, 3)", {}, {}, "3"},
      {"coalesce(undefined(), 3)", {}, {}, "3"},
      {"coalesce(false, 3)", {}, {}, "false"},
      {"if 1 then 'a' else 'b'", {}, {}, "\"b\""},
      {"if true then 'a' else 'b'", {}, {}, "\"a\""},
      {"if undefined() then 'a' else 'b'", {}, {}, "\"b\""},
      {"1 and true", {}, {}, "false"},
      {"true and 1", {}, {}, "false"},
      {"1 or true", {}, {}, "true"},
      {"undefined() or false", {}, {}, "false"},
      {"isdefined(undefined())", {}, {}, "false"},
      {"isdefined(null)", {}, {}, "true"},
      // Built-in calls: an undefined argument gives undefined without a call.
      {"1 + 2", {}, {}, "3"},
      {"1 + 'a'", {}, {}, "undefined"},
      {"-col(0)", {"2.5"}, {}, "-2.5"},
      {"2 ^ 10", {}, {}, "1024"},
      {"7 % 4", {}, {}, "3"},
      {"1 / 0", {}, {}, "undefined"},
      {"length(undefined())", {}, {}, "undefined"},
      {"typeof(null)", {}, {}, "\"null\""},
      // Iteration: results that are not booleans decide nothing.
      {"some([], |x| x)", {}, {}, "false"},
      {"every([], |x| x)", {}, {}, "true"},
      {"some(1, |x| x)", {}, {}, "undefined"},
      {"every(1, |x| x)", {}, {}, "undefined"},
      {"some([1, 'a', true], |x| x)", {}, {}, "true"},
      {"every([1, 2], |x| x)", {}, {}, "true"},
      {"every([true, false, 1], |x| x)", {}, {}, "false"},
      {"some(col(0), |x| x = 2)", {"{\"a\": 1, \"b\": 2}"}, {}, "true"},
      {"some(col(0), |x| x > 5)", {"[1, 2, 3]"}, {}, "false"},
      {"some([1], 5)", {}, {}, "undefined"},
      {"some(col(0), |x| some(x, |y| y = 3))", {"[[1], [2, 3]]"}, {}, "true"},
      // Blocks: one binding, and several, each computed outside the block.
      {"let {x: 2} in x * x", {}, {}, "4"},
      {"let {x: 2, y: 3} in x * y", {}, {}, "6"},
      {"let {x: col(0)} in x.a", {"{\"a\": [1]}"}, {}, "[1]"},
      // Members of columns, in place, and the fused comparison with a constant.
      {"col(0).a", {"{\"a\": \"v\"}"}, {}, "\"v\""},
      {"col(0).b", {"{\"a\": \"v\"}"}, {}, "undefined"},
      {"col(0).a", {"5"}, {}, "undefined"},
      {"col(1)", {"5"}, {}, "undefined"},
      {"col(0).a = 1", {"{\"a\": 1.0}"}, {}, "true"},
      {"col(0).a <> 1", {"{\"a\": 1.0}"}, {}, "false"},
      {"col(0).a = 1", {"{\"b\": 1}"}, {}, "undefined"},
      {"col(0).a = 1", {"[1]"}, {}, "undefined"},
      {"col(0).a < 1", {"{\"a\": 0}"}, {}, "true"},
      {"col(0).a.b", {"{\"a\": {\"b\": true}}"}, {}, "true"},
      // Patterns.
      {"match('abc', 'b')", {}, {}, "true"},
      {"match(1, 'b')", {}, {}, "undefined"},
      {"indexofmatch('abcb', 'b')", {}, {}, "1"},
      {"lastindexofmatch('abcb', 'b')", {}, {}, "3"},
      {"replacematch('abcb', 'b', 'x')", {}, {}, "\"axcx\""},
      {"match('abc', concat('a', ''))", {}, {}, "error: regex is not a constant"},
      {"match('abc', '(a')", {}, {}, "error: invalid regex syntax"},
      {"replacematch('a', '(', 'x')", {}, {}, "error: invalid regex syntax"},
      {"match('a', '" + nested_groups(250) + "')", {}, {}, "true"},
      {"match('a', '" + nested_groups(251) + "')", {}, {}, "error: invalid regex syntax"},
      {"match('a', '\\(" + nested_groups(250) + "')", {}, {}, "false"},
      {"match('(a', '[(]" + nested_groups(250) + "')", {}, {}, "true"},
      // make_id: whole, non-negative decimals below 2^64.
      {"make_id(0, 5)", {}, {}, "5"},
      {"make_id(1, 0)", {}, {}, "18446744073709551616"},
      {"make_id(4294967296, 0)", {}, {}, "79228162514264337593543950336"},
      {"make_id(2.0, 0) = make_id(2, 0)", {}, {}, "true"},
      {"make_id(1.5, 0)", {}, {}, "undefined"},
      {"make_id(-1, 0)", {}, {}, "undefined"},
      {"make_id('1', 0)", {}, {}, "undefined"},
      {"make_id(0, 18446744073709551616)", {}, {}, "undefined"},
      // now: the query time as a decimal, undefined without one.
      {"now()", {}, uint64_t{5}, "5"},
      {"now()", {}, {}, "undefined"},
      {"now() + 1", {}, uint64_t{1} << 40, "1099511627777"},
      {"let {x: now()} in x", {}, uint64_t{7}, "7"},
  };
  for (const Case& c : cases) {
    std::vector<Value> row;
    for (std::string_view t : c.row) row.push_back(json(t));
    EXPECT_EQ(evaluate_text(c.text, row, c.query_time), c.expected) << c.text;
  }
}

TEST(CompiledEvaluation, WideIdIsAWideInteger) {
  auto e = link_and_compile_expression(intermediate("make_id(4294967296, 0)"));
  ASSERT_TRUE(e.has_value());
  Value v = e->evaluate_without_row(std::nullopt);
  ASSERT_TRUE(v.is_uint128());
  EXPECT_EQ(v.as_uint128(), u128(1) << 96);
  auto small = link_and_compile_expression(intermediate("make_id(1, 2)"));
  Value d = small->evaluate_without_row(std::nullopt);
  ASSERT_TRUE(d.is_decimal());
  EXPECT_EQ(d.as_decimal().coefficient(), (u128(1) << 64) + 2);
}

// A block of two bindings computes each value in the enclosing context: a value that reads an
// earlier binding of the same block reads that register outside the block.
TEST(CompiledEvaluation, BindingsOfOneBlockDoNotSeeEachOther) {
  auto block = [](Expression outer_value) {
    std::vector<Expression::Binding> inner;
    inner.emplace_back(Variable::parameter(0), Expression::constant(Constant::num("1")));
    inner.emplace_back(Variable::parameter(1), Expression::variable(Variable::parameter(0)));
    Expression e =
        Expression::block(std::move(inner), Expression::variable(Variable::parameter(1)));
    if (outer_value.kind() == NodeKind::Constant && outer_value.as<Constant>().is_null()) return e;
    std::vector<Expression::Binding> outer;
    outer.emplace_back(Variable::parameter(0), std::move(outer_value));
    return Expression::block(std::move(outer), std::move(e));
  };
  auto never_set = link_and_compile_expression(block(Expression()));
  ASSERT_TRUE(never_set.has_value());
  EXPECT_EQ(show(never_set->evaluate_without_row(std::nullopt)), "undefined");
  auto set_outside = link_and_compile_expression(block(Expression::constant(Constant::str("out"))));
  ASSERT_TRUE(set_outside.has_value());
  EXPECT_EQ(show(set_outside->evaluate_without_row(std::nullopt)), "\"out\"");
}

Value four_and_rest(std::span<const Value, 4> leading, std::span<const Value> rest) {
  std::vector<Value> all;
  for (const Value& v : leading) all.push_back(v.clone());
  for (const Value& v : rest) all.push_back(v.clone());
  return Value::array(std::move(all));
}

// A call of more than four arguments: an undefined argument among the first four makes the result
// undefined without a call; a later one is left out of the list the function receives.
TEST(CompiledEvaluation, NaryCallsLeaveOutUndefinedLaterArguments) {
  auto num = [](const char* t) { return LinkedExpression::constant(Constant::num(t)); };
  auto undefined = [] {
    return LinkedExpression::call(
        LinkedCallee{value::NullaryBuiltin(value::fn_undefined), "undefined"},
        std::vector<LinkedExpression>{});
  };
  struct Case {
    int undefined_at;
    std::string expected;
  };
  const Case cases[] = {{-1, "[1,2,3,4,5,6]"},
                        {4, "[1,2,3,4,6]"},
                        {5, "[1,2,3,4,5]"},
                        {0, "undefined"},
                        {3, "undefined"}};
  for (const Case& c : cases) {
    std::vector<LinkedExpression> args;
    const char* digits[] = {"1", "2", "3", "4", "5", "6"};
    for (int i = 0; i < 6; ++i) args.push_back(i == c.undefined_at ? undefined() : num(digits[i]));
    auto compiled = compile_expression(LinkedExpression::call(
        LinkedCallee{NaryBuiltin(four_and_rest), "four_and_rest"}, std::move(args)));
    ASSERT_TRUE(compiled.has_value());
    EvalContext ctx;
    EXPECT_EQ(show(compiled->evaluate(ctx)), c.expected) << c.undefined_at;
  }
}

TEST(CompiledEvaluation, ClonedProgramsEvaluateAlike) {
  const char* texts[] = {"some(col(0), |x| x = 2) and match(col(1), 'b+')",
                         "let {x: col(0), y: [1, {a: col(1)}]} in if isdefined(x) then y else 0",
                         "coalesce(col(0)[5], replacematch(col(1), 'b', 'c'))"};
  std::vector<Value> row = row_of({"[1, 2]", "\"abbc\""});
  for (const char* t : texts) {
    auto compiled = link_and_compile_block_expression(intermediate(t));
    ASSERT_TRUE(compiled.has_value()) << t;
    CompiledExpression copy = compiled->clone();
    EXPECT_EQ(show(copy.evaluate(std::nullopt, row)), show(compiled->evaluate(std::nullopt, row)))
        << t;
  }
}

// A column compared with a constant is tested on the row in place; its value, and whether it
// holds, are those of the general comparison over the same column, for values as a record's
// raw-JSON member gives them (the later of two equal names wins; a missing member is absent).
TEST(CompiledEvaluation, ColumnComparisonWithAConstantAsTheGeneralComparison) {
  const std::vector<std::string> members = {"404",
                                            "404.0",
                                            "4.04e2",
                                            "40400e-2",
                                            "-404",
                                            "405",
                                            "4040",
                                            "0",
                                            "-0",
                                            "0.00",
                                            "1e400",
                                            "123456789012345678901234567890123",
                                            "79228162514264337593543950336",
                                            "\"404\"",
                                            "\"a\\\"b\"",
                                            "\"\\u00e9\"",
                                            "\"\u00e9\"",
                                            "\"\"",
                                            "null",
                                            "true",
                                            "false",
                                            "[404]",
                                            "{\"a\":404}",
                                            "1,\"v\":404",
                                            "404,\"v\":1"};
  const std::vector<std::string> constants = {"404",
                                              "404.0",
                                              "404.000",
                                              "-404",
                                              "0",
                                              "-0",
                                              "0.00",
                                              "123456789012345678901234567890123",
                                              "79228162514264337593543950336",
                                              "'404'",
                                              "'a\"b'",
                                              "'\u00e9'",
                                              "''",
                                              "null",
                                              "true",
                                              "[404]",
                                              "{a: 404}"};

  value::JsonColumnAccessorTrie trie;
  value::JsonColumnAccessors::include_name(trie, "v", 0);
  value::JsonColumnAccessors accessors = value::JsonColumnAccessors::compile(trie);
  oskel::json::JsonScanner scanner;
  std::vector<std::string> documents = {"{\"w\":404}"};  // the member is missing
  for (const std::string& m : members) documents.push_back("{\"v\":" + m + "}");

  // A constant with a minus sign is a negation, not a constant: compiled the general way.
  size_t fused = 0;
  size_t negated = 0;
  for (const std::string& c : constants) {
    negated += c[0] == '-';
    for (const char* op : {" = ", " <> ", " < ", " <= ", " > ", " >= "}) {
      const std::vector<std::pair<std::string, std::string>> forms = {
          {"col(0)" + std::string(op) + c, "[col(0)][0]" + std::string(op) + c},
          {c + op + "col(0)", c + op + "[col(0)][0]"}};
      for (const auto& [fast_text, general_text] : forms) {
        auto fast = link_and_compile_block_expression(intermediate(fast_text));
        auto general = link_and_compile_block_expression(intermediate(general_text));
        ASSERT_TRUE(fast.has_value() && general.has_value()) << fast_text;
        ASSERT_EQ(general->root().column_comparison(), nullptr) << general_text;
        fused += fast->root().column_comparison() != nullptr;
        for (const std::string& d : documents) {
          std::vector<Value> slots(1);
          slots[0] = Value::absent();
          accessors.read_column(0, accessors.scan(d, scanner), slots);
          const Value expected = general->evaluate(std::nullopt, slots);
          EXPECT_EQ(show(fast->evaluate(std::nullopt, slots)), show(expected))
              << fast_text << " " << d;
          EXPECT_EQ(fast->holds(std::nullopt, slots), expected.is_bool() && expected.as_bool())
              << fast_text << " " << d;
          EXPECT_EQ(fast->clone().holds(std::nullopt, slots), fast->holds(std::nullopt, slots));
        }
        // An empty row: the column is absent.
        EXPECT_EQ(show(fast->evaluate(std::nullopt, {})), "undefined") << fast_text;
        EXPECT_FALSE(fast->holds(std::nullopt, {})) << fast_text;
      }
    }
  }
  EXPECT_EQ(fused, (constants.size() - negated) * 12);

  // A few verdicts by hand: numbers by value, strings by their unescaped text, classes apart.
  struct Case {
    std::string text;
    std::string document;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"col(0) = 404", "{\"v\":404}", "true"},
      {"col(0) = 404", "{\"v\":404.00}", "true"},
      // Stored text never has exponents; a number that does stays number text, another class.
      {"col(0) = 404", "{\"v\":4.04e2}", "false"},
      {"col(0) = 404.0", "{\"v\":404}", "true"},
      {"col(0) = 404", "{\"v\":-404}", "false"},
      {"col(0) = 404", "{\"v\":\"404\"}", "false"},
      {"col(0) = 404", "{\"w\":404}", "undefined"},
      {"col(0) <> 404", "{\"w\":404}", "undefined"},
      {"col(0) = 404", "{\"v\":null}", "false"},
      {"col(0) = 404", "{\"v\":404,\"v\":1}", "false"},
      {"col(0) = 404", "{\"v\":1,\"v\":404}", "true"},
      {"col(0) = 0", "{\"v\":-0}", "true"},
      {"col(0) = 'a\"b'", "{\"v\":\"a\\\"b\"}", "true"},
      {"col(0) = '\u00e9'", "{\"v\":\"\\u00e9\"}", "true"},
      {"col(0) <> '\u00e9'", "{\"v\":\"e\"}", "true"},
      {"col(0) = null", "{\"v\":null}", "true"},
      {"col(0) = [404]", "{\"v\":[404.0]}", "true"},
      // Orderings: numbers by value, the constant on either side read as written.
      {"col(0) >= 500", "{\"v\":500}", "true"},
      {"col(0) >= 500", "{\"v\":499.99}", "false"},
      {"col(0) > 500", "{\"v\":500.000}", "false"},
      {"col(0) < 500", "{\"v\":-501}", "true"},
      {"col(0) <= -0", "{\"v\":0}", "true"},
      {"500 <= col(0)", "{\"v\":503}", "true"},
      {"500 > col(0)", "{\"v\":503}", "false"},
      {"col(0) >= 500", "{\"w\":503}", "undefined"},
      {"col(0) < 'b'", "{\"v\":\"a\"}", "true"},
  };
  for (const Case& c : cases) {
    auto compiled = link_and_compile_block_expression(intermediate(c.text));
    ASSERT_TRUE(compiled.has_value()) << c.text;
    std::vector<Value> slots(1);
    slots[0] = Value::absent();
    accessors.read_column(0, accessors.scan(c.document, scanner), slots);
    EXPECT_EQ(show(compiled->evaluate(std::nullopt, slots)), c.expected)
        << c.text << " " << c.document;
    EXPECT_EQ(compiled->holds(std::nullopt, slots), c.expected == "true")
        << c.text << " " << c.document;
  }
}

// The registers: writing past the end leaves empty slots before the value; a nested context
// copies the enclosing registers and never writes through to them.
TEST(CompiledEvaluation, ValueSlotsAndNestedContexts) {
  EvalContext ctx;
  ctx.slots.set(3, Value::string("three"));
  ASSERT_EQ(ctx.slots.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(ctx.slots.slots()[i].is_absent()) << i;
  ctx.slots.set(1, Value::decimal(value::Decimal::from_u64(1)));
  EXPECT_EQ(show(ctx.slots.slots()[3]), "\"three\"");
  EvalContext inner = ctx.nested();
  ASSERT_EQ(inner.slots.size(), 4u);
  EXPECT_TRUE(inner.slots.slots()[0].is_absent());
  EXPECT_EQ(show(inner.slots.slots()[1]), "1");
  inner.slots.set(3, Value::null());
  EXPECT_EQ(show(ctx.slots.slots()[3]), "\"three\"");
}

// An expression that does not read `now` writes no register.
TEST(CompiledEvaluation, NowSlotOnlyWhenRead) {
  auto without = link_and_compile_expression(intermediate("1 + 1"));
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->now_slot().has_value());
  auto with = link_and_compile_expression(intermediate("now()"));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->now_slot(), std::optional<uint64_t>(0));
  auto column = link_and_compile_block_expression(intermediate("col(0)"));
  EXPECT_EQ(show(column->evaluate_without_row(std::nullopt)), "undefined");
}

// replace_ci reads its replacement literally; replacematch reads "$$" as one dollar sign, which
// is what a case-insensitive replacement rewritten into a pattern replacement relies on when it
// doubles the dollars of a constant replacement.
TEST(CompiledEvaluation, DollarsInReplacements) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"replace_ci('A-a', 'a', '$1')", "\"$1-$1\""},
      {"replacematch('A-a', '(?i)a', '$$1')", "\"$1-$1\""},
      {"replacematch('A-a', '(?i)(a)', '$1$1')", "\"AA-aa\""},
      {"replacematch('A-a', '(?i)a', '$')", "\"$-$\""},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluate_text(c.text), c.expected) << c.text;
}

TEST(CompiledEvaluation, BrokenLinkedFormsStop) {
  // A lambda parameter that is not a register.
  std::vector<LinkedExpression> args;
  args.push_back(LinkedExpression::array({}));
  args.push_back(LinkedExpression::lambda({LinkedVariable::column(0)}, LinkedExpression()));
  LinkedExpression some =
      LinkedExpression::call(LinkedCallee{Intrinsic::Some, {}}, std::move(args));
  try {
    (void)compile_expression(std::move(some));
    ADD_FAILURE() << "no stop";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "block and lambda parameters are always in registers");
  }
  // A unary built-in given two arguments.
  std::vector<LinkedExpression> two;
  two.push_back(LinkedExpression());
  two.push_back(LinkedExpression());
  try {
    (void)compile_expression(LinkedExpression::call(
        LinkedCallee{value::UnaryBuiltin(value::fn_typeof), "typeof"}, std::move(two)));
    ADD_FAILURE() << "no stop";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "unrecognized binary call typeof");
  }
}

// A number constant read from the JSON form holds whatever text the form held: one that is not a
// number fails the compiling with an error instead of stopping the thread that compiles it.
TEST(CompiledEvaluation, NumberConstantsOfTheJsonFormThatAreNotNumbersFailToCompile) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"abc", "error: number constant is not a number"},
      {"", "error: number constant is not a number"},
      {"1e", "error: number constant is not a number"},
      {"--1", "error: number constant is not a number"},
      {"1 ", "error: number constant is not a number"},
      {"007", "7"},
      {"-1.50", "-1.50"},
  };
  for (const auto& c : cases) {
    auto tree = deserialize_json(R"({"Constant":{"Num":")" + std::string(c.text) + R"("}})");
    ASSERT_TRUE(tree.has_value()) << c.text;
    auto compiled = link_and_compile_expression(std::move(*tree));
    const std::string got = compiled ? show(compiled->evaluate_without_row(std::nullopt))
                                     : "error: " + compiled.error().full_message();
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace oskel::expr
