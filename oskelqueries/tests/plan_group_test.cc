// Moving select items, ordering keys and the having clause onto the grouping output: entries
// by first occurrence, reuse of equal aggregations, group key matching, and the stops.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/queries/plan/group_columns.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

using expr::Aggregation;
using expr::CallTarget;
using expr::Constant;
using expr::Operator;
using expr::Variable;
using K = ReductionOperation::Kind;

// The same number can mean two things below. In keys, items and the arguments of entries it counts
// the columns going into the grouping; in `rewritten` it counts the columns coming out, the keys
// first and then one per entry.
Expression col(uint64_t i) { return Expression::variable(Variable::column(i)); }
Expression num(std::string t) { return Expression::constant(Constant::num(std::move(t))); }
// Builds the call as a query would hold it, before the rewrite. Its counterpart `red` builds the
// entry expected in its place.
Expression agg(Aggregation a, std::vector<Expression> args) {
  return Expression::call(CallTarget::aggregate(a), std::move(args));
}
Expression op(Operator o, Expression a, Expression b) {
  return Expression::call(CallTarget::symbolic(o),
                          expr::Arguments<Expression>::of(std::move(a), std::move(b)));
}
Reduction red(ReductionOperation o, std::vector<Expression> args) {
  return Reduction{std::move(args), o};
}
// First, any and all become short-circuiting operations, unlike count or sum, which have a plain
// Kind.
ReductionOperation sc(ShortCircuitingOperation o) {
  return ReductionOperation::short_circuiting(o);
}

// Runs the rewrite over `items` in order with one shared entry list.
std::vector<Expression> run(std::vector<Expression> items, const std::vector<Expression>& keys,
                            std::vector<GroupEntry>& entries) {
  std::vector<Expression> out;
  // Order matters: an entry gets its position when an aggregation is first met, and later items
  // that repeat it refer back to that position.
  for (Expression& e : items) out.push_back(process_group_cols(std::move(e), keys, entries));
  return out;
}

TEST(GroupColumns, EntriesAndColumns) {
  struct Case {
    const char* label;
    std::vector<Expression> keys;
    std::vector<Expression> items;
    std::vector<Expression> rewritten;
    std::vector<GroupEntry> entries;
  };
  std::vector<Case> cases;
  // The one key takes output column 0, so the count becomes column 1. The second item finds the
  // equal count already listed and adds no entry, turning `count(col(1)) > 3` into `col(1) > 3`.
  cases.push_back({"count in select and having is one reduction",
                   {col(0)},
                   {agg(Aggregation::Count, {col(1)}),
                    op(Operator::GreaterThan, agg(Aggregation::Count, {col(1)}), num("3"))},
                   {col(1), op(Operator::GreaterThan, col(1), num("3"))},
                   {red(K::Count, {col(1)})}});
  // Without keys, numbering starts at 0. Four different operations over the same argument get
  // columns 0 to 3, and the repeated `any` returns to column 1.
  cases.push_back({"first and any differ, min and max differ",
                   {},
                   {agg(Aggregation::First, {col(0)}), agg(Aggregation::Any, {col(0)}),
                    agg(Aggregation::Min, {col(0)}), agg(Aggregation::Max, {col(0)}),
                    agg(Aggregation::Any, {col(0)})},
                   {col(0), col(1), col(2), col(3), col(1)},
                   {red(sc(ShortCircuitingOperation::First), {col(0)}),
                    red(sc(ShortCircuitingOperation::Any), {col(0)}), red(K::Min, {col(0)}),
                    red(K::Max, {col(0)})}});
  cases.push_back({"percentile keeps its three arguments",
                   {col(0)},
                   {agg(Aggregation::Percentile, {col(1), num("95"), num("0.5")})},
                   {col(1)},
                   {red(K::Percentile, {col(1), num("95"), num("0.5")})}});
  // Keys col(0) and col(2) come out as columns 0 and 1, so a bare col(2) turns into col(1) and the
  // sum lands in column 2. The sum's own argument stays col(2), because the aggregation reads the
  // rows before grouping.
  cases.push_back({"select item equal to the second key; aggregate argument equal to a key kept",
                   {col(0), col(2)},
                   {col(2), agg(Aggregation::Sum, {col(2)}), op(Operator::Add, col(0), col(2))},
                   {col(1), col(2), op(Operator::Add, col(0), col(1))},
                   {red(K::Sum, {col(2)})}});
  // The whole `col(0) + 1` is replaced by the key's column, so the col(0) in the result is the key
  // and no longer the input column. No aggregation appears, so the entry list stays empty.
  cases.push_back({"a key matched as a whole expression",
                   {op(Operator::Add, col(0), num("1"))},
                   {op(Operator::Multiply, op(Operator::Add, col(0), num("1")), num("2"))},
                   {op(Operator::Multiply, col(0), num("2"))},
                   {}});
  // Sort direction is part of what makes two entries equal: the ascending and descending forms
  // take columns 2 and 3, and the repeated ascending one goes back to 2.
  cases.push_back(
      {"top and its descending form share the numbering with reductions",
       {col(0)},
       {agg(Aggregation::Mean, {col(1)}), agg(Aggregation::Top, {col(1), num("3")}),
        agg(Aggregation::TopDesc, {col(1), num("3")}), agg(Aggregation::Top, {col(1), num("3")}),
        agg(Aggregation::Mean, {col(1)})},
       {col(1), col(2), col(3), col(2), col(1)},
       {red(K::Mean, {col(1)}), LimitedValues{col(1), num("3"), SortDirection::Ascending},
        LimitedValues{col(1), num("3"), SortDirection::Descending}}});
  // Arguments count towards equality too, so `last` with one argument and `last` with two are
  // separate entries.
  cases.push_back({"two-argument aggregate other than top is a reduction",
                   {},
                   {agg(Aggregation::Last, {col(0), col(1)}), agg(Aggregation::Last, {col(0)})},
                   {col(0), col(1)},
                   {red(K::Last, {col(0), col(1)}), red(K::Last, {col(0)})}});
  cases.push_back({"five arguments in order",
                   {},
                   {agg(Aggregation::Sum, {col(0), col(1), col(2), col(3), col(4)})},
                   {col(0)},
                   {red(K::Sum, {col(0), col(1), col(2), col(3), col(4)})}});
  cases.push_back(
      {"no keys: the first entry is column 0; count without arguments",
       {},
       {agg(Aggregation::Count, {}), agg(Aggregation::CountDistinct, {col(3)}),
        agg(Aggregation::KivCountDistinct, {col(3)}), agg(Aggregation::All, {col(3)})},
       {col(0), col(1), col(2), col(3)},
       {red(K::Count, {}), red(K::CountDistinct, {col(3)}), red(K::KivCountDistinct, {col(3)}),
        red(sc(ShortCircuitingOperation::All), {col(3)})}});
  for (Case& c : cases) {
    // A fresh list for each case, since leftover entries would shift the column numbers of the
    // next one.
    std::vector<GroupEntry> entries;
    EXPECT_EQ(run(std::move(c.items), c.keys, entries), c.rewritten) << c.label;
    // Checking the rewritten items alone would miss an entry with the right position but the wrong
    // operation or arguments.
    EXPECT_EQ(entries, c.entries) << c.label;
  }
}

TEST(GroupColumns, ReductionsFromEntries) {
  std::vector<GroupEntry> entries{red(K::Count, {}), red(K::Sum, {col(1)})};
  EXPECT_EQ(reductions_from_entries(entries),
            (std::vector<Reduction>{red(K::Count, {}), red(K::Sum, {col(1)})}));
  // A LimitedValues has no Reduction form, so one such entry makes the whole conversion panic,
  // even though the two before it convert.
  entries.push_back(LimitedValues{col(1), num("2"), SortDirection::Ascending});
  EXPECT_THROW(reductions_from_entries(entries), Panic);
}

TEST(GroupColumns, TopAndBottomThatValidationRejectsStop) {
  // The three refusals are `bottom` in any shape tried here, `top` without its limit, and the
  // descending form with one argument too many. The accepted shape, seen in the table above, has
  // exactly two arguments.
  std::vector<Expression> refused{agg(Aggregation::Bottom, {col(0), num("2")}),
                                  agg(Aggregation::Top, {col(0)}),
                                  agg(Aggregation::TopDesc, {col(0), num("1"), num("2")})};
  for (Expression& e : refused) {
    std::vector<GroupEntry> entries;
    // A plain try block, because the panic's message is compared as well as its type. ADD_FAILURE
    // is reached only when the call returns normally.
    try {
      process_group_cols(std::move(e), {}, entries);
      ADD_FAILURE();
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(),
                   "found `top()` or `bottom()` where validation should have rejected them");
    }
  }
}

}  // namespace
}  // namespace oskel::queries
