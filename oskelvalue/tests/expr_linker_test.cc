// Linking: operators, names and their arity, refused aggregate and set-function calls, the
// order in which errors are met, and the slot layout of each environment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/testing/expr_eval_support.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/linker.h"

namespace oskel::expr {
namespace {

using testing::intermediate;

// Each text is linked by itself and judged on the first error met, so the table also fixes the
// order in which the linker looks at a call's target, name, arity and arguments.
TEST(ExpressionLinker, Errors) {
  struct Case {
    std::string_view text;
    // The word "linked" is a marker for success, not a message of the linker.
    std::string_view message;
    // Left empty where the debug form is not compared.
    std::string_view debug;
  };
  // An aggregate is refused before its arguments are linked, so `count(nosuch(1, 2))` complains
  // about `count` and not about `nosuch`. For `some`, a lambda with two parameters is an arity
  // error, yet a plain 3 in the lambda's place links. `isdefined(1, 2)` reports 1, the arity it
  // wants, while `length('a', 2)` reports 2, the count it was given.
  const Case cases[] = {
      {"count(x)", "aggregate function count not callable in this context",
       "AggregateInExpressionContext(Count)"},
      {"count(nosuch(1, 2))", "aggregate function count not callable in this context",
       "AggregateInExpressionContext(Count)"},
      {"bottom(x, 2)", "aggregate function bottom not callable in this context", ""},
      {"unnest(x)", "set function unnest not callable in this context",
       "SetFunctionInExpressionContext(Unnest)"},
      {"nosuch(1)", "undefined name `nosuch`", "Undefined(\"nosuch\")"},
      {"Length('a')", "undefined name `Length`", ""},
      {"isdefined(1, 2)", "invalid arity 1", "Arity(1)"},
      {"length('a', 2)", "invalid arity 2", "Arity(2)"},
      {"some(x, |a, b| a)", "invalid arity 1", ""},
      {"some(x, |a| a)", "linked", ""},
      {"some(x, 3)", "linked", ""},
      {"length(1, 2, 3, 4, 5)", "invalid arity 5", ""},
      // An intrinsic reports its own arity, a catalogue function the count given.
      {"coalesce(1, 2, 3, 4, 5)", "invalid arity 2", ""},
      {"nosuch(1, 2, 3, 4, 5)", "undefined name `nosuch`", ""},
      // The fifth and later arguments are linked before the name is looked up, the leading
      // four after it.
      {"nosuch(1, 2, 3, 4, other(1))", "undefined name `other`", ""},
      {"nosuch(other(1), 2, 3, 4, 5)", "undefined name `nosuch`", ""},
      // Object members in name order: the smaller name's error wins.
      {"{b: bee(1), a: ay(1)}", "undefined name `ay`", ""},
      {"1 + 2 and not true", "linked", ""},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case keeps slots taken by one expression from reaching the
    // next.
    OptimizerEnvironment env;
    auto linked = link_expression(intermediate(c.text), env);
    if (c.message == "linked") {
      EXPECT_TRUE(linked.has_value()) << c.text;
      continue;
    }
    // Fatal on purpose: the lines below read the error, which exists only if linking was refused.
    ASSERT_FALSE(linked.has_value()) << c.text;
    EXPECT_EQ(linked.error().message(), c.message) << c.text;
    if (!c.debug.empty()) {
      EXPECT_EQ(linked.error().debug(), c.debug) << c.text;
    }
  }
}

// `TopDesc` and `Bottom` share the display name "bottom", so the message alone cannot tell them
// apart; the debug form still names the real target.
TEST(ExpressionLinker, TopDescShowsAsBottom) {
  // Built by hand, so the call carries exactly this target whatever the parser and the conversion
  // would choose. The two empty arguments do not matter, because the target is refused first.
  Expression call = Expression::call(CallTarget::aggregate(Aggregation::TopDesc),
                                     std::vector<Expression>{Expression(), Expression()});
  BlockEnvironment env;
  auto linked = link_expression(std::move(call), env);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "aggregate function bottom not callable in this context");
  EXPECT_EQ(linked.error().debug(), "AggregateInExpressionContext(TopDesc)");
  // Turning the link error into the general error type must not alter its message.
  EXPECT_EQ(linked.error().to_error().message(), linked.error().message());
}

// Ordinary operators link to a function with a fixed name, such as `add` for `+`. The logical ones
// become intrinsics, which carry no name, so their expected name is empty.
TEST(ExpressionLinker, OperatorsNeedNoLookup) {
  struct Case {
    std::string_view text;
    std::string_view name;
    bool intrinsic;
  };
  // Negation is tried on `col(0)` and not on a number, because the conversion folds a negated
  // number into a constant and no call would be left to inspect.
  const Case cases[] = {
      {"1 + 2", "add", false},   {"1 - 2", "sub", false},          {"1 * 2", "mul", false},
      {"1 / 2", "div", false},   {"1 % 2", "modu", false},         {"1 ^ 2", "pow", false},
      {"1 = 2", "eq", false},    {"1 <> 2", "ne", false},          {"1 < 2", "lt", false},
      {"1 <= 2", "le", false},   {"1 > 2", "gt", false},           {"1 >= 2", "ge", false},
      {"-col(0)", "neg", false}, {"true and false", "", true},     {"true or false", "", true},
      {"not true", "", true},    {"length('a')", "length", false}, {"coalesce(1, 2)", "", true}};
  for (const Case& c : cases) {
    BlockEnvironment env;
    auto linked = link_expression(intermediate(c.text), env);
    ASSERT_TRUE(linked.has_value()) << c.text;
    const auto& call = linked->as<LinkedExpression::Call>();
    EXPECT_EQ(call.target.name, c.name) << c.text;
    EXPECT_EQ(call.target.is_intrinsic(), c.intrinsic) << c.text;
  }
}

// Where each environment puts the variables: this, id, now, parameter 0 and column 3.
TEST(ExpressionLinker, SlotLayoutOfEachEnvironment) {
  // Links a single variable and describes where it landed, as "slot 3" or "column 3". The
  // environment is taken by reference because linking `now` may record a slot in it, which the
  // checks below read back.
  auto places = [](Expression e, auto& env) {
    auto linked = link_expression(std::move(e), env);
    EXPECT_TRUE(linked.has_value());
    std::string out;
    const LinkedVariable& v = linked->template as<LinkedVariable>();
    return std::string(v.is_slot() ? "slot " : "column ") + std::to_string(v.index());
  };
  auto var = [](Variable v) { return Expression::variable(v); };
  {
    // The three fixed variables hold slots 0 to 2, so parameters start behind them: parameter 0 is
    // at 3 + 0 = 3. Columns are addressed by their own index and use no slot.
    OptimizerEnvironment env{0, 1, 2};
    EXPECT_EQ(places(var(Variable::id()), env), "slot 0");
    EXPECT_EQ(places(var(Variable::this_()), env), "slot 1");
    EXPECT_EQ(places(var(Variable::now()), env), "slot 2");
    EXPECT_EQ(places(var(Variable::parameter(0)), env), "slot 3");
    EXPECT_EQ(places(var(Variable::column(3)), env), "column 3");
  }
  {
    // Slot 0 is kept for `now` even while nothing uses it, so parameter 0 is at slot 1 already
    // before `now` is met.
    FreeEnvironment env;
    EXPECT_EQ(places(var(Variable::parameter(0)), env), "slot 1");
    EXPECT_FALSE(env.now_slot.has_value());
    EXPECT_EQ(places(var(Variable::now()), env), "slot 0");
    // The slot is recorded once `now` has been linked; until then it is empty, which tells whether
    // the expression depends on the time.
    EXPECT_EQ(env.now_slot, std::optional<uint64_t>(0));
  }
  {
    // Same layout as the free environment, 1 + 2 = 3 for parameter 2, but here columns are
    // allowed.
    BlockEnvironment env;
    EXPECT_EQ(places(var(Variable::parameter(2)), env), "slot 3");
    EXPECT_EQ(places(var(Variable::column(3)), env), "column 3");
    EXPECT_FALSE(env.now_slot.has_value());
    EXPECT_EQ(places(var(Variable::now()), env), "slot 0");
    EXPECT_EQ(env.now_slot, std::optional<uint64_t>(0));
  }
  // A lambda's parameters are placed before its body is linked.
  BlockEnvironment env;
  auto lambda = link_expression(intermediate("|a| a"), env);
  ASSERT_TRUE(lambda.has_value());
  const auto& l = lambda->as<LinkedExpression::Lambda>();
  ASSERT_EQ(l.params.size(), 1u);
  // Parameter 0 is at slot 1 in a block environment, and the body must name the same slot as the
  // parameter list.
  EXPECT_EQ(l.params[0], LinkedVariable::slot(1));
  EXPECT_EQ(l.body.as<LinkedVariable>(), LinkedVariable::slot(1));
}

// A variable that the environment cannot supply is a broken precondition, not a user error, so
// linking panics instead of returning an error.
TEST(ExpressionLinker, RefusedVariablesStop) {
  struct Case {
    Variable variable;
    bool block;
    std::string_view message;
  };
  // A column in a free expression is reported as `this`, with the same message. The block rows
  // leave the column out because a block accepts it.
  const Case cases[] = {
      {Variable::this_(), false, "found `this` variable in a free expression"},
      {Variable::column(3), false, "found `this` variable in a free expression"},
      {Variable::id(), false, "found `id` variable in a free expression"},
      {Variable::this_(), true, "found `this` variable in a block expression"},
      {Variable::id(), true, "found `id` variable in a block expression"},
  };
  for (const Case& c : cases) {
    try {
      if (c.block) {
        BlockEnvironment env;
        (void)link_expression(Expression::variable(c.variable), env);
      } else {
        FreeEnvironment env;
        (void)link_expression(Expression::variable(c.variable), env);
      }
      // Reached only if linking returned normally; without it a missing panic would let the test
      // pass.
      ADD_FAILURE() << c.message;
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), c.message);
    }
  }
  // A negation with two arguments is looked up among the binary operators, where it has no entry.
  // Since this cannot be written as text, the call is built by hand.
  Expression negate_two = Expression::call(CallTarget::symbolic(Operator::Negate),
                                           std::vector<Expression>{Expression(), Expression()});
  try {
    BlockEnvironment env;
    (void)link_expression(std::move(negate_two), env);
    ADD_FAILURE();
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "invalid binary built-in Negate");
  }
}

TEST(ExpressionLinker, CallTargetsAsMessagesShowThem) {
  struct Case {
    CallTarget target;
    std::string_view shown;
  };
  // The shown text is for people and cannot be turned back into a target: `Negate` and `Subtract`
  // are both "-", `TopDesc` and `Bottom` both "bottom".
  const Case cases[] = {
      {CallTarget::symbolic(Operator::Add), "+"},
      {CallTarget::symbolic(Operator::NotEqual), "<>"},
      {CallTarget::symbolic(Operator::Negate), "-"},
      {CallTarget::symbolic(Operator::Subtract), "-"},
      {CallTarget::symbolic(Operator::Power), "^"},
      {CallTarget::symbolic(Operator::And), "and"},
      {CallTarget::symbolic(Operator::Not), "not"},
      {CallTarget::by_name("startswith"), "startswith"},
      {CallTarget::aggregate(Aggregation::KivCountDistinct), "kiv_count_distinct"},
      {CallTarget::aggregate(Aggregation::TopDesc), "bottom"},
      {CallTarget::aggregate(Aggregation::Bottom), "bottom"},
      {CallTarget::set(SetFunction::Unnest), "unnest"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_call_target(c.target), c.shown);
}

// The pipeline wraps the cause in an error that names the stage, so `message()` gives the stage
// alone and the cause has to be read from the debug form or the full message.
TEST(ExpressionLinker, PipelineErrorNamesTheStage) {
  auto linked = link_and_compile_optimized(intermediate("nosuch(1)"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "error linking an expression");
  EXPECT_EQ(linked.error().debug(), "Link(Error(\"undefined name `nosuch`\"))");
  // The name and the arity are fine, so linking succeeds; the unclosed parenthesis is noticed only
  // when the regex is compiled.
  auto compiled = link_and_compile_optimized(intermediate("match('a', '(')"));
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().message(), "error compiling an expression");
  EXPECT_EQ(compiled.error().to_error().full_message(),
            "error compiling an expression: invalid regex syntax");
}

}  // namespace
}  // namespace oskel::expr
