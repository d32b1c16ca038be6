// Planned reductions as the column store takes them: every plan operation maps to the column
// store's operation of the same name, and the arguments are copied in their order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/encodings/reduction.h"
#include "oskel/oskel/tables/column_reduction_conversion.h"

namespace oskel::tables {
namespace {

using queries::ReductionOperation;
using queries::ShortCircuitingOperation;
using Column = columns::ReductionOperation;

// Each table row is converted on its own and checked twice, once against the column store's enum
// value and once through that value's display text. For KivCountDistinct the text must come out as
// "kiv_count_distinct".
TEST(ColumnReductionConversion, EveryPlanOperationMapsToTheColumnOperationOfItsName) {
  struct Case {
    // Holds both forms of a plan operation: a plain Kind converts to it implicitly, while First,
    // All and Any are built through short_circuiting().
    ReductionOperation plan;
    Column column;
    std::string display;
  };
  const std::vector<Case> cases = {
      {ReductionOperation::Kind::Count, Column::Count, "count"},
      {ReductionOperation::Kind::CountDistinct, Column::CountDistinct, "count_distinct"},
      {ReductionOperation::Kind::KivCountDistinct, Column::KivCountDistinct, "kiv_count_distinct"},
      {ReductionOperation::Kind::Sum, Column::Sum, "sum"},
      {ReductionOperation::Kind::Min, Column::Min, "min"},
      {ReductionOperation::Kind::Max, Column::Max, "max"},
      {ReductionOperation::Kind::Mean, Column::Mean, "mean"},
      {ReductionOperation::Kind::Percentile, Column::Percentile, "percentile"},
      {ReductionOperation::Kind::Last, Column::Last, "last"},
      {ReductionOperation::short_circuiting(ShortCircuitingOperation::First), Column::First,
       "first"},
      {ReductionOperation::short_circuiting(ShortCircuitingOperation::All), Column::All, "all"},
      {ReductionOperation::short_circuiting(ShortCircuitingOperation::Any), Column::Any, "any"},
  };
  // Nine plain kinds plus three short-circuiting ones. A row added to or removed from the table
  // has to change this number too.
  ASSERT_EQ(cases.size(), 12u);
  for (const Case& c : cases) {
    // A fresh plan for each row, with no arguments set, so the emptiness check below shows that
    // the conversion adds none of its own.
    queries::Reduction plan;
    plan.operation = c.plan;
    const columns::ColumnReduction converted = from_plan_reduction(plan);
    EXPECT_EQ(converted.operation, c.column) << c.display;
    EXPECT_EQ(columns::reduction_display_text(converted.operation), c.display);
    EXPECT_TRUE(converted.arguments.empty());
  }
}

// The three arguments all differ, so one that is dropped, repeated or swapped fails at its index.
// The converted operation is not compared here.
TEST(ColumnReductionConversion, ArgumentsAreCopiedInOrder) {
  queries::Reduction plan;
  plan.operation = ReductionOperation::Kind::Percentile;
  const expr::Expression a =
      expr::Expression::accessor(expr::Expression::variable(expr::Variable::this_()), "elapsed");
  // Column 3 comes before column 1 on purpose: a conversion that sorted by column number would put
  // 1 first and fail.
  const expr::Expression b = expr::Expression::variable(expr::Variable::column(3));
  const expr::Expression c = expr::Expression::variable(expr::Variable::column(1));
  plan.arguments = {a, b, c};
  const columns::ColumnReduction converted = from_plan_reduction(plan);
  // Stops the test on a wrong count, since the indexing below would otherwise read past the end.
  ASSERT_EQ(converted.arguments.size(), 3u);
  EXPECT_EQ(converted.arguments[0], a);
  EXPECT_EQ(converted.arguments[1], b);
  EXPECT_EQ(converted.arguments[2], c);
  // The plan keeps its own arguments.
  EXPECT_EQ(plan.arguments.size(), 3u);
}

}  // namespace
}  // namespace oskel::tables
