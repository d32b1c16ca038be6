// The dense grouping of the run-merge pass against the merging of runs itself: a table of spans
// (keys whose equal values come in several forms, whole numbers on both sides of the array
// bound, texts, nulls, objects, absent keys; arguments of every form, sums past 64 bits) and of
// blocks crossed by long runs, each aggregated by one key through both, row by row alike, the
// key forms included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/aggregate/columnar_aggregation.h"
#include "oskel/columns/aggregate/dense_group_aggregation.h"
#include "oskel/columns/aggregate/incremental_aggregation.h"
#include "support/columnar_expressions.h"
#include "support/run_sources.h"
#include "support/span_partitions.h"

namespace oskel::columns {
namespace {

using testing::expression;
using testing::Record;
using testing::RowTexts;
using testing::TempDir;
using testing::TestTask;
using Op = ColumnReductionOperation;

// Document i becomes the record with sequence i and timestamp 10 + i, so the list order is the row
// order that First and Last depend on. The file name is fixed, so each span needs a directory of
// its own.
bytes::ColumnSpanHandle records_span(const TempDir& dir, const std::vector<std::string>& docs) {
  std::vector<Record> records;
  for (std::size_t i = 0; i < docs.size(); ++i) records.push_back({i, 10 + i, docs[i]});
  return testing::write_records(dir.file("span"), records);
}

// The rows of one grouped aggregation through the given run-merge path.
Result<std::vector<std::string>> aggregate(const bytes::ColumnSpanHandle& span, const char* key,
                                           const std::vector<std::pair<Op, const char*>>& reductions,
                                           const char* condition, IncrementalPath path) {
  TestTask t;
  ColumnSpanReadContext context(span);
  std::optional<expr::Expression> c;
  if (condition) c = expression(condition);
  // Both id bounds are open, so only the condition can remove rows; a null condition leaves c
  // empty.
  RowMask mask = OSKEL_TRY(compute_restriction(t.task, context, std::move(c), IdBound::unbounded(),
                                               IdBound::unbounded()));
  std::vector<expr::Expression> keys;
  keys.push_back(expression(key));
  std::vector<ColumnReduction> r;
  for (const auto& [op, arg] : reductions) r.push_back({{expression(arg)}, op});
  detail::CompiledAggregation compiled =
      OSKEL_TRY(detail::compile_aggregation(context, std::move(keys), std::move(r)));
  ColumnGroupTable table;
  // The path is the one input that differs between the two runs being compared; the mask, keys and
  // reductions are built in the same way for both.
  OSKEL_TRY(detail::fill_group_table(t.task, context, compiled.keys, compiled.specs, mask, table,
                                     path));
  RowTexts rows;
  // The groups are collected as texts in the order they are emitted, so comparing two answers also
  // compares the order of the groups and the form in which each key is shown.
  OSKEL_TRY(emit_aggregated_groups(table, t.task, 1, compiled.specs.size(), rows));
  return rows.rows;
}

// The MergeRuns answer serves as the reference for the Fastest one. A failed aggregation leaves
// this helper at once, because ASSERT returns from the function, while differing rows are recorded
// and the remaining queries still run.
void expect_same_answers(const bytes::ColumnSpanHandle& span, const std::vector<const char*>& keys,
                         const std::vector<const char*>& arguments,
                         const std::vector<const char*>& conditions, const std::string& what) {
  static const Op kOps[] = {Op::Count, Op::Sum,   Op::Min,       Op::Max,
                            Op::Last,  Op::First, Op::AnyDefined};
  for (const char* key : keys)
    for (const char* condition : conditions) {
      // Keys only, then every operation over every argument, two at a time.
      std::vector<std::vector<std::pair<Op, const char*>>> queries = {{}};
      for (Op op : kOps)
        for (std::size_t a = 0; a < arguments.size(); ++a)
          queries.push_back({{op, arguments[a]}, {Op::Count, arguments[(a + 1) % arguments.size()]}});
      for (const auto& q : queries) {
        std::string label = what + " / key " + key + " / " + (condition ? condition : "(all)");
        for (const auto& [op, arg] : q)
          label += " " + std::string(reduction_display_text(op)) + "(" + arg + ")";
        auto merged = aggregate(span, key, q, condition, IncrementalPath::MergeRuns);
        auto dense = aggregate(span, key, q, condition, IncrementalPath::Fastest);
        ASSERT_TRUE(merged) << label << ": " << merged.error().full_message();
        ASSERT_TRUE(dense) << label << ": " << dense.error().full_message();
        EXPECT_EQ(*dense, *merged) << label;
      }
    }
}

TEST(DenseGroupAggregation, AnswersAsTheMergedRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> documents;
  };
  // In the third case the sums leave the 64-bit range in both directions: group 1 adds up to
  // 55340232221128654845, and group 2 to -9223372036854775809 after passing through
  // -18446744073709551616.
  const std::vector<Case> cases = {
      {"one key in several forms",
       {R"({"g":5,"v":1})", R"({"g":5.0,"v":2})", R"({"g":5.00,"v":3.5})", R"({"g":0,"v":-4})",
        R"({"g":-0.0,"v":1})", R"({"g":1048575,"v":2})", R"({"g":1048576,"v":2})",
        R"({"g":1048576.0,"v":7})", R"({"g":-3,"v":1})", R"({"g":2.5,"v":"x"})", R"({"v":9})",
        R"({"g":null,"v":1})", R"({"g":5,"v":null})", R"({"g":"5","v":1})"}},
      {"texts, objects and absent keys",
       {R"({"k":"red","v":1,"s":"b"})", R"({"k":"red","v":2,"s":"B"})", R"({"k":"blue","s":"a"})",
        R"({"k":{"x":1},"v":3})", R"({"k":{"x":1},"v":"7"})", R"({"v":4,"s":"c"})",
        R"({"k":"blue","v":{"o":1}})", R"({"k":"red","v":1.25})", R"({"k":null})",
        R"({"k":"blue","v":[1,2]})", R"({"k":"red","v":1e40})"}},
      {"sums past 64 bits",
       {R"({"g":1,"v":18446744073709551615})", R"({"g":1,"v":18446744073709551615})",
        R"({"g":1,"v":18446744073709551615})", R"({"g":2,"v":-9223372036854775808})",
        R"({"g":2,"v":-9223372036854775808})", R"({"g":2,"v":9223372036854775807})",
        R"({"g":3,"v":79228162514264337593543950335})", R"({"g":3,"v":1})"}},
  };
  // All keys are tried on each case, so a key such as k, which only one case contains, is also
  // grouped where every row lacks it.
  const std::vector<const char*> keys = {"g", "k", "s", "v", "missing", "g + 1"};
  const std::vector<const char*> arguments = {"v", "g", "s", "1", "missing", "v * 2"};
  // The condition 1 = 2 selects no row, so both paths must also agree on empty input.
  const std::vector<const char*> conditions = {nullptr, "isdefined(v)", "1 = 2"};
  for (const Case& c : cases) {
    TempDir dir;
    const auto span = records_span(dir, c.documents);
    expect_same_answers(span, keys, arguments, conditions, c.what);
  }
}

// Runs longer than a block, and groups that change inside runs of the argument, over dictionary,
// numeric, split and direct columns, with masks that leave out whole blocks.
TEST(DenseGroupAggregation, RunsAcrossBlocksAnswerAsTheMergedRuns) {
  std::vector<std::string> docs;
  // The 17 extra rows leave the last block partly filled.
  const std::size_t rows = 3 * kDenseGroupBlockRows + 17;
  for (std::size_t i = 0; i < rows; ++i) {
    std::string doc = "{\"long\":\"host-" + std::to_string(i / 20000) + "\"";
    // Neighbouring rows always differ in g: rows 0, 1 and 2 get 0, 1917 and 833. The key therefore
    // changes on every row, even inside long runs of the other columns, and its values repeat
    // after 3001 rows.
    doc += ",\"g\":" + std::to_string((i * 7919) % 3001);
    doc += ",\"c\":" + std::to_string(i / 5000);
    // The first 30000 rows share the value 3, one long argument run crossed by many key changes;
    // after that v changes on every row.
    doc += ",\"v\":" + std::to_string(i < 30000 ? 3 : i % 11);
    // Two rows of every three have no t, so its values stand alone between absent ones, both as a
    // key and as an argument.
    if (i % 3 == 0) doc += ",\"t\":\"text-" + std::to_string(i % 50) + "\"";
    doc += ",\"same\":\"one\"}";
    docs.push_back(std::move(doc));
  }
  TempDir dir;
  const auto span = records_span(dir, docs);
  // Up to row 44999 c is at most 8, so only rows with g below 100 pass there, which is 100 in
  // every 3001. From row 45000 on, c > 8 selects every row.
  expect_same_answers(span, {"long", "g", "same", "t"}, {"v", "t"}, {nullptr, "c > 8 or g < 100"},
                      "long runs");
}

TEST(DenseGroupAggregation, AppliesToOneKeyOnly) {
  std::vector<CompiledColumnExpression> none, one, two;
  one.push_back(*compile_projection_expression(expression("g")));
  two.push_back(*compile_projection_expression(expression("g")));
  two.push_back(*compile_projection_expression(expression("k")));
  EXPECT_FALSE(dense_grouping_applies(none, RowMask::all(10)));
  EXPECT_TRUE(dense_grouping_applies(one, RowMask::all(10)));
  EXPECT_FALSE(dense_grouping_applies(two, RowMask::all(10)));
  // One key is not enough by itself: a mask over 2^32 rows is turned down as well. The check needs
  // only the mask and the keys, so no span is written here.
  EXPECT_FALSE(dense_grouping_applies(one, RowMask::all(std::uint64_t{1} << 32)));
}

// A cancelled task ends the dense pass at its first block.
TEST(DenseGroupAggregation, CancellationEndsThePass) {
  TempDir dir;
  const auto span = records_span(dir, {R"({"g":1,"v":1})", R"({"g":2,"v":2})"});
  TestTask t;
  ColumnSpanReadContext context(span);
  std::vector<CompiledColumnExpression> keys;
  keys.push_back(*compile_projection_expression(expression("g")));
  ReductionSpec spec = *build_reduction_spec({{expression("v")}, Op::Sum}, 0, context);
  const ReductionSpec* specs[] = {&spec};
  ColumnGroupTable table;
  // The cancel comes after the keys and the reduction are built, so those steps run normally and
  // the expected failure is looked for in the dense pass.
  t.runtime.token().cancel();
  EXPECT_FALSE(aggregate_dense_groups(t.task, context, keys, RowMask::all(2), 1, specs, false,
                                      table));
}

}  // namespace
}  // namespace oskel::columns
