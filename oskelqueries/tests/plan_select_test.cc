// Initial planning of selects: the read's projection and condition, the block list for each
// clause, and the edge cases of aggregates, ordering, limits and lateral joins. Plans are
// compared through their explain text, which shows every block field that planning sets except
// the column counts; those are checked directly where they matter.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/queries/plan/explain.h"
#include "oskel/queries/plan/select_planning.h"
#include "oskel/queries/plan/validation.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

using runtime::testing::TestObject;

// Gives the tests a namespace with one object, `stream`, and the path from query text to a
// validated statement to a plan.
class SelectPlanning : public ::testing::Test {
 protected:
  SelectPlanning() { EXPECT_TRUE(ns_->register_object(std::make_shared<TestObject>("stream"))); }

  // Parses, converts and validates, in that order, because planning relies on what validation has
  // established. A failed parse or conversion ends in an empty statement, since there is nothing
  // to unwrap. The text must be a select: `std::get` throws for another kind of statement.
  IntermediateSelectStatement statement(std::string_view text) {
    auto parsed = parse_query(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message());
    if (!parsed) return {};
    auto converted = into_intermediate_statement(std::move(*parsed), *ns_);
    EXPECT_TRUE(converted) << text << ": " << (converted ? "" : converted.error().message());
    if (!converted) return {};
    // An empty optional means the statement was accepted; otherwise it holds the message.
    std::optional<std::string> refused = validate_statement(*converted, *ns_);
    EXPECT_FALSE(refused) << text << ": " << refused.value_or("");
    return std::get<IntermediateSelectStatement>(std::move(converted->node));
  }

  QueryPlan plan(std::string_view text) { return initial_select_planning(statement(text)); }

  // The initializer runs before the constructor body, which registers `stream` in this namespace.
  runtime::NamespaceHandle ns_ = runtime::Namespace::create();
};

// The start of the text for a read without a scan direction. Cases whose aggregate sets a
// direction spell the lines out, because that line comes before the projection.
constexpr std::string_view kRead = "(records)\nsource id: stream\nbounds: ..\n";

TEST_F(SelectPlanning, GoldenPlans) {
  const std::string read(kRead);
  // Closes the text of the plans that read from `stream`, as the projection is the last thing
  // printed for a read.
  const std::string full = "projection source: full value\n";
  struct Case {
    std::string_view query;
    std::string text;
  };
  // Texts run from the last block down to the input, so read them bottom up. A `col(n)` counts the
  // columns arriving from the step below. In the `having` case the read yields [b, a], so the
  // reducer sums `col(1)`, which is a; the grouping then yields [b, sum(a)], so the filter's
  // `col(1)` is the sum. With an ordering, the limit goes into the sort instead of a block of its
  // own. `bottom(a, 3)` scans backwards, keeps three rows and reverses them, while `top(a, 3)`
  // scans forwards and needs no reversal.
  const std::vector<Case> cases = {
      {"select 1", "(transform)\ncolumns: [1]\n(scalar)\n"},
      {"select 1 + 2, 'x' where 1 > 0",
       "(transform)\ncolumns: [1 + 2, 'x']\n(filter)\ncondition: 1 > 0\n(scalar)\n"},
      // Pairwise different items and no ordering: the projection already is the result.
      {"select a, b + 1 from stream", read + "projection: [a, b + 1]\n" + full},
      // The same item twice is one incoming column.
      {"select a, a from stream",
       "(transform)\ncolumns: [col(0), col(0)]\n" + read + "projection: [a]\n" + full},
      // An ordering key outside the select list is an extra column that the transform drops.
      {"select a from stream order by b desc",
       "(transform)\ncolumns: [col(0)]\n(sort)\nkey: [col(1) desc]\n" + read +
           "projection: [a, b]\n" + full},
      {"select a from stream order by a limit 5",
       "(sort)\nkey: [col(0) asc]\nlimit: 5\n" + read + "projection: [a]\n" + full},
      {"select a from stream limit 5", "(limit)\nlimit: 5\n" + read + "projection: [a]\n" + full},
      {"select distinct a from stream order by a limit 2",
       "(sort)\nkey: [col(0) asc]\nlimit: 2\n(distinct)\non: [col(0)]\n" + read +
           "projection: [a]\n" + full},
      {"select a from stream where a > 1 and b = 2 and c",
       read +
           "condition: (a > 1) and ((b = 2) and c)\ncondition source: full value\nprojection: "
           "[a]\n" +
           full},
      // Aggregates.
      {"select count(a), count(a) + 1 from stream",
       "(transform)\ncolumns: [col(0), col(0) + 1]\n(reduce)\noperations: [count(col(0))]\n" +
           read + "projection: [a]\n" + full},
      {"select b, sum(a) from stream group by b having sum(a) > 3",
       "(filter)\ncondition: col(1) > 3\n(grouping)\nkey: [col(0)]\ngroup: reduce\noperations: "
       "[sum(col(1))]\n" +
           read + "projection: [b, a]\n" + full},
      // The first and third arguments of a percentile are read columns; the second stays.
      {"select percentile(a, 95, 0.5) from stream",
       "(reduce)\noperations: [percentile(col(0), 95, col(1))]\n" + read +
           "projection: [a, 0.5]\n" + full},
      {"select last(a) from stream", "(reduce)\noperations: [last(col(0))]\n" +
                                         std::string("(records)\nsource id: stream\nbounds: ..\n") +
                                         "scan direction: forwards\nprojection: [a]\n" + full},
      {"select bottom(a, 3) from stream",
       "(reverse)\n(limit)\nlimit: 3\n(transform)\ncolumns: [col(0)]\n(records)\nsource id: "
       "stream\nbounds: ..\n"
       "scan direction: backwards\nprojection: [a]\n" +
           full},
      {"select top(a, 3) from stream",
       "(limit)\nlimit: 3\n(transform)\ncolumns: [col(0)]\n(records)\nsource id: stream\nbounds: "
       "..\n"
       "scan direction: forwards\nprojection: [a]\n" +
           full},
      {"select b, top(a, 2) from stream group by b",
       "(grouped limit)\nkey: [col(0)]\nvalue: [col(1)]\nlimit: 2\ndirection: "
       "asc\n(records)\nsource id: stream\n"
       "bounds: ..\nscan direction: forwards\nprojection: [b, a]\n" +
           full},
      {"select interval(0, 10, timestamp(id())), count(*), sum(a) from stream group by interval(0, "
       "10, timestamp(id())) "
       "for fill(0, null, 0, 10)",
       "(fill)\nrange: 0..\norigin: 0\ninterval: 10\nfill values: [0, ]\n(grouping)\nkey: "
       "[col(0)]\ngroup: reduce\n"
       "operations: [count(col(1)), sum(col(2))]\n" +
           read + "projection: [interval(0, 10, timestamp(id())), true, a]\n" + full},
      // Lateral joins: the conjunct on the element runs after the unnest, the other in the read.
      {"select unnest(a) from stream lateral unnest(a) where unnest(a) > 1 and b = 2",
       "(transform)\ncolumns: [col(1)]\n(filter)\ncondition: col(1) > 1\n(unnest)\nelements: "
       "col(0)\n" +
           read + "condition: b = 2\ncondition source: full value\nprojection: [a]\n" + full},
      // The same call joined twice is two joins; elsewhere the call is the first one's element.
      {"select unnest(a) from stream lateral unnest(a) lateral unnest(a)",
       "(transform)\ncolumns: [col(1)]\n(unnest)\nelements: col(0)\n(unnest)\nelements: col(0)\n" +
           read + "projection: [a]\n" + full},
  };
  // `EXPECT_EQ` lets the remaining cases run after a mismatch, and the query names the one that
  // failed.
  for (const Case& c : cases) EXPECT_EQ(explain_text(plan(c.query)), c.text) << c.query;
}

TEST_F(SelectPlanning, ColumnCounts) {
  // The read columns are a (0), b (1) and `id()` (2). The condition needs both the element and
  // `id()`, so it can run only after the unnest, and `id()` has to be carried up to it.
  QueryPlan p = plan("select unnest(a), b from stream lateral unnest(a) where unnest(a) > id()");
  // An assertion, because the lines below index the blocks: unnest, filter, transform, from the
  // input upwards.
  ASSERT_EQ(p.blocks.size(), 3u);
  // Projection [a, b, id()]: the unnest appends column 3 to the three incoming ones.
  EXPECT_EQ(std::get<ReadInput>(p.input).projection.size(), 3u);
  EXPECT_EQ(p.blocks[0].as<UnnestBlock>().incoming_cols, 3u);
  // The three read columns plus the element in column 3 make four that the filter must pass on.
  EXPECT_EQ(p.blocks[1].as<FilterBlock>().propagated_cols, 4u);
  // Puts the filter and the transform into a plan without a source, so the text shows just these
  // two over `(scalar)`. The select list [unnest(a), b] has become [col(3), col(1)].
  EXPECT_EQ(
      explain_text(
          QueryPlan{NoSourceInput{}, std::nullopt, {p.blocks[1], p.blocks[2]}, {}, false, {}}),
      "(transform)\ncolumns: [col(3), col(1)]\n(filter)\ncondition: col(3) > col(2)\n(scalar)\n");

  QueryPlan s = plan("select a from stream order by b limit 4");
  // The sort carries a and the key b, two columns, although the result has one; the transform
  // after it drops b.
  EXPECT_EQ(s.blocks[0].as<SortBlock>().propagated_cols, 2u);
  QueryPlan g = plan("select b, count(a), max(a) from stream group by b order by b");
  // The grouping yields its key b and then the two aggregates, so the sort passes on three
  // columns, one more than the read's [b, a].
  EXPECT_EQ(g.blocks[1].as<SortBlock>().propagated_cols, 3u);
}

TEST_F(SelectPlanning, InterningUsesEquivalence) {
  std::vector<Expression> columns;
  // The statement is used unplanned, so its select items are still expressions over the record.
  IntermediateSelectStatement s = statement("select a + 1, (a + 1), b from stream");
  EXPECT_EQ(intern_column(columns, s.select[0]), 0u);
  // Parentheses make no difference to equivalence, so the second item gets the existing index 0
  // and nothing is added to `columns`.
  EXPECT_EQ(intern_column(columns, s.select[1]), 0u);
  EXPECT_EQ(intern_column(columns, s.select[2]), 1u);
  EXPECT_EQ(columns.size(), 2u);

  // Only a numeric constant that is a whole number gives a count: 12 does, while 1.5 and the
  // string "3" give nothing.
  EXPECT_EQ(constant_count(Expression::constant(expr::Constant::num("12"))), 12u);
  EXPECT_EQ(constant_count(Expression::constant(expr::Constant::num("1.5"))), std::nullopt);
  EXPECT_EQ(constant_count(Expression::constant(expr::Constant::str("3"))), std::nullopt);
}

TEST_F(SelectPlanning, BrokenInvariantsStop) {
  struct Case {
    IntermediateSelectStatement statement;
    std::string_view message;
  };
  // The statements are built or altered by hand, because the query path in `statement` runs
  // validation first, which is meant to keep these shapes away from planning.
  std::vector<Case> cases;
  {
    IntermediateSelectStatement s;
    // A join with nothing before it to join to. `s` is copied into each case, so it can go on
    // growing here.
    s.from.push_back(LateralFrom{Expression::constant(expr::Constant::num("1"))});
    cases.push_back({s, "first from clause item cannot be a join"});
    // With a read in front the first check passes, and planning stops at the join itself: the
    // constant 1 is no set function call.
    s.from.insert(s.from.begin(), ReadFrom{"stream"});
    cases.push_back({s, "set function name and arity should be validated"});
    // The constant join is still in the list, yet the second read is what gets reported, so the
    // shape of the from list is checked before the joined expressions are.
    s.from.push_back(ReadFrom{"other"});
    cases.push_back({s, "subsequent from clause items must be joins"});
  }
  {
    // Starts from a valid query and replaces the count 2 with -2, which planning cannot use as a
    // row count.
    IntermediateSelectStatement s = statement("select top(a, 2) from stream");
    std::get<expr::Expression::Call>(s.select[0].mutable_variant()).args[1] =
        Expression::constant(expr::Constant::num("-2"));
    cases.push_back({s, "validation should enforce this"});
  }
  for (Case& c : cases) {
    try {
      initial_select_planning(std::move(c.statement));
      // Reached only when planning returned without a panic; without this line such a case would
      // pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const Panic& p) {
      EXPECT_EQ(std::string_view(p.what()), c.message);
    }
  }
  // Something no step consumes is reported with the remainder.
  IntermediateSelectStatement s;
  s.select.push_back(Expression::constant(expr::Constant::num("1")));
  // Select planning has no step for this directive, so it is still there when the other clauses
  // have been used up.
  s.directives.push_back(RemoteDirective{});
  IntermediateSelectStatement
      s2;  // the remainder: the select list now reads the transform's column
  s2.select.push_back(Expression::variable(expr::Variable::column(0)));
  // The transform computes the constant 1 as its only column, so the remainder has one incoming
  // column and its select list is `col(0)`.
  s2.incoming_cols = 1;
  s2.directives.push_back(RemoteDirective{});
  try {
    initial_select_planning(std::move(s));
    ADD_FAILURE();
  } catch (const Panic& p) {
    // The message is compared through the same debug text that planning appends, so the fields of
    // `s2` shown there must match what is left of `s`.
    EXPECT_EQ(std::string_view(p.what()),
              "expected query to be fully planned; remainder is " + intermediate_select_debug(s2));
  }
}

}  // namespace
}  // namespace oskel::queries
