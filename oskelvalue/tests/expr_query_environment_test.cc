// The record and index environments of the query side: columns handed out on first use and
// shared by a source's condition and projections, the now slot, and what each refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/testing/expr_eval_support.h"
#include "oskel/std/panic.h"
#include "oskel/value/expr/query_environment.h"

namespace oskel::expr {
namespace {

using testing::intermediate;
using testing::json;
using testing::show;
using value::Value;

// Three entries occupy columns 0 to 2, so the first column handed out on demand is 3.
std::vector<std::vector<std::string>> three_sparse() { return {{"a"}, {"b"}, {"c", "d"}}; }

TEST(QueryEnvironment, ThisAndIdShareColumnsAfterTheSparseOnes) {
  RecordColumnState state(three_sparse());
  auto condition =
      compile_record_condition(intermediate("id() > 0"), EvalRequirements::value(), state);
  ASSERT_TRUE(condition.has_value());
  // id() is the first to ask and gets column 3. The condition does not read the document, so that
  // has no column yet.
  EXPECT_EQ(state.id_col, std::optional<uint64_t>(3));
  EXPECT_FALSE(state.this_col.has_value());
  std::vector<Expression> projections;
  projections.push_back(intermediate("x"));
  projections.push_back(intermediate("[x, id(), y]"));
  auto compiled =
      compile_record_projection(std::move(projections), EvalRequirements::value(), state);
  ASSERT_TRUE(compiled.has_value());
  // x is a member of the document, which therefore takes column 4. The id() in the second
  // projection finds column 3 in the shared state and takes no new one, leaving 5 as the next.
  EXPECT_EQ(state.this_col, std::optional<uint64_t>(4));
  EXPECT_EQ(state.id_col, std::optional<uint64_t>(3));
  EXPECT_EQ(state.next_column, 5u);
  std::vector<Value> row;
  // One value per column in order: three sparse ones, the id 7 in column 3 and the document in
  // column 4. Any other order would feed the wrong value to the compiled expressions.
  for (auto t : {"1", "2", "3", "7", "{\"x\": \"ex\", \"y\": 1}"}) row.push_back(json(t));
  EXPECT_EQ(show(condition->evaluate(std::nullopt, row)), "true");
  EXPECT_EQ(show((*compiled)[0].evaluate(std::nullopt, row)), "\"ex\"");
  EXPECT_EQ(show((*compiled)[1].evaluate(std::nullopt, row)), "[\"ex\",7,1]");
}

TEST(QueryEnvironment, RequirementNoneAllowsId) {
  RecordColumnState state;
  // The requirement none rules out the document and the sparse columns but not the id, which gets
  // column 0 as there are no sparse columns before it.
  auto c = compile_record_condition(intermediate("id() = 1"), EvalRequirements::none(), state);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(state.id_col, std::optional<uint64_t>(0));
  std::vector<Expression> none;
  // An empty list compiles to an empty list and takes no column, so next_column stays at 1.
  auto empty = compile_record_projection(std::move(none), EvalRequirements::none(), state);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(state.next_column, 1u);
}

TEST(QueryEnvironment, SparseColumnRange) {
  RecordColumnState state(three_sparse());
  RecordEnvironment env(EvalRequirements::sparse(2, 5), state);
  // Column 0 is accepted although the requirement says (2, 5): only the upper end bounds a column,
  // and it is exclusive, so 4 passes and 5 does not.
  for (uint64_t c : {0u, 4u}) {
    auto linked = link_record_expression(Expression::variable(Variable::column(c)), env);
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(linked->as<LinkedVariable>(), LinkedVariable::column(c));
  }
  struct Case {
    EvalRequirements requirement;
    Variable variable;
    std::string_view message;
  };
  // The text after "expected" depends on the requirement, not on the variable. Column 5 is out of
  // bounds for both sparse ranges, each of which reports its own upper end.
  const Case cases[] = {
      {EvalRequirements::sparse(2, 5), Variable::column(5), "column 5 is out of bounds of 0..5"},
      {EvalRequirements::sparse(0, 3), Variable::column(5), "column 5 is out of bounds of 0..3"},
      {EvalRequirements::value(), Variable::column(1), "unexpected column 1 (expected `this`)"},
      {EvalRequirements::none(), Variable::column(2), "unexpected column 2 (expected none)"},
      {EvalRequirements::none(), Variable::this_(), "unexpected `this` (expected none)"},
      {EvalRequirements::sparse(0, 3), Variable::this_(),
       "unexpected `this` (expected sparse columns)"},
  };
  for (const Case& c : cases) {
    // A new state for each row, so that a refused link cannot affect the next one.
    RecordColumnState s(three_sparse());
    RecordEnvironment e(c.requirement, s);
    try {
      (void)link_record_expression(Expression::variable(c.variable), e);
      // Reached only if linking returns, as these refusals are panics and not error results.
      ADD_FAILURE() << c.message;
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), c.message);
    }
  }
}

// Once any expression of the source has read `now`, every later one carries its slot.
TEST(QueryEnvironment, NowSlotFromItsFirstUseOn) {
  RecordColumnState state;
  auto condition =
      compile_record_condition(intermediate("x > 1"), EvalRequirements::value(), state);
  ASSERT_TRUE(condition.has_value());
  std::vector<Expression> projections;
  projections.push_back(intermediate("x"));
  // Placed between two projections without now(), because the order of compiling decides who gets
  // the slot. The condition and x come earlier and have none; y comes later and carries slot 0
  // without using it.
  projections.push_back(intermediate("now()"));
  projections.push_back(intermediate("y"));
  auto compiled =
      compile_record_projection(std::move(projections), EvalRequirements::value(), state);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_FALSE(condition->now_slot().has_value());
  EXPECT_FALSE((*compiled)[0].now_slot().has_value());
  EXPECT_EQ((*compiled)[1].now_slot(), std::optional<uint64_t>(0));
  EXPECT_EQ((*compiled)[2].now_slot(), std::optional<uint64_t>(0));
  // The time is passed apart from the row, which can be empty as now() reads no column.
  EXPECT_EQ(show((*compiled)[1].evaluate(uint64_t{9}, {})), "9");
}

TEST(QueryEnvironment, LambdaParameterZeroIsSlotOne) {
  RecordColumnState state;
  RecordEnvironment env(EvalRequirements::value(), state);
  auto linked = link_record_expression(intermediate("some(tags, |t| t = 'a')"), env);
  ASSERT_TRUE(linked.has_value());
  const auto& call = linked->as<LinkedExpression::Call>();
  const auto& lambda = call.args[1].as<LinkedExpression::Lambda>();
  // Slot 0 is the one now() takes, so the first lambda parameter starts at 1 even here, where now
  // is not used and the state has no slot for it.
  EXPECT_EQ(lambda.params[0], LinkedVariable::slot(1));
  EXPECT_FALSE(state.now_slot.has_value());
}

TEST(QueryEnvironment, LinkErrorsPassThrough) {
  RecordColumnState state;
  auto c = compile_record_condition(intermediate("count(x) > 1"), EvalRequirements::value(), state);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "aggregate function count not callable in this context");
  std::vector<Expression> projections;
  projections.push_back(intermediate("x"));
  // The pattern is a constant and is checked while compiling, before there is any row. One bad
  // projection fails the whole list, although x before it is fine.
  projections.push_back(intermediate("match(x, '(')"));
  auto p = compile_record_projection(std::move(projections), EvalRequirements::value(), state);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "invalid regex syntax");
}

TEST(QueryEnvironment, IndexExpressionRowIsIdThenDocument) {
  auto e = compile_index_expression(intermediate("[id(), name, now()]"));
  ASSERT_TRUE(e.has_value());
  // The row holds only the id in column 0 and the document in column 1; now comes through its own
  // slot.
  EXPECT_EQ(e->now_slot(), std::optional<uint64_t>(0));
  std::vector<Value> row;
  row.push_back(json("12"));
  row.push_back(json("{\"name\": \"n\"}"));
  EXPECT_EQ(show(e->evaluate(uint64_t{3}, row)), "[12,\"n\",3]");
}

// An index entry has no column beside the id and the document: `col(N)` in an index expression
// or storage filter is refused as a link error (the caller skips or returns it), never a stop.
TEST(QueryEnvironment, ColumnInIndexExpressionIsALinkError) {
  // The column is tried as the whole expression, under a member access and inside a lambda, so the
  // refusal must hold at any of these depths.
  for (std::string_view text : {"col(0)", "col(2).a = 1", "some(x, |v| v = col(1))"}) {
    Result<CompiledExpression> e = [&] {
      try {
        return compile_index_expression(intermediate(text));
      } catch (const Panic& p) {
        // Turns a panic into an ordinary error so that the loop can report it with its text; such
        // an error then fails the domain check below.
        return Result<CompiledExpression>(
            std::unexpected(Error::generic("stopped: " + p.message())));
      }
    }();
    ASSERT_FALSE(e.has_value()) << text;
    EXPECT_TRUE(e.error().is(kLinkDomain)) << e.error().message();
    EXPECT_NE(e.error().message().find("is not available in an index expression"),
              std::string::npos)
        << e.error().message();
  }
}

}  // namespace
}  // namespace oskel::expr
