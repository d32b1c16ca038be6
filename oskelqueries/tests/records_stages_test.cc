// Record row stages, the boxed reductions and the flattened distinct count.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "oskel/queries/records/count_distinct.h"
#include "oskel/queries/records/record_reductions.h"
#include "oskel/queries/records/row_stages.h"
#include "records_support.h"

namespace oskel::queries {
namespace {

using testing::block_expr;
using testing::CollectSink;
using testing::json;
using testing::show;
using testing::TaskFixture;
using value::Kind;

// Passes column 0 on and nothing else, so col(0) in a downstream expression reads the projected
// row, which here equals the input.
Projection identity() {
  std::vector<expr::CompiledExpression> cols;
  cols.push_back(block_expr("col(0)"));
  return Projection(std::move(cols));
}

std::vector<Value> one(std::string_view text) {
  std::vector<Value> r;
  r.push_back(text == "absent" ? Value::absent() : json(text));
  return r;
}

TEST(RecordIdValue, NarrowBelowTwoToThe32InTheHighHalfWideFromIt) {
  // This is 2^96 - 1, the largest id still given as a decimal. The wide one below is exactly one
  // more, 2^96, and so changes the kind.
  const u128 narrow = (u128(0xFFFFFFFFull) << 64) | 0xFFFFFFFFFFFFFFFFull;
  const Value a = record_id_value(narrow);
  ASSERT_EQ(a.kind(), Kind::Decimal);
  EXPECT_EQ(show(a), "79228162514264337593543950335");
  const u128 wide = u128(0x100000000ull) << 64;
  const Value b = record_id_value(wide);
  ASSERT_EQ(b.kind(), Kind::UInt128);
  EXPECT_EQ(b.as_uint128(), wide);
  EXPECT_EQ(record_id_value(7).kind(), Kind::Decimal);
}

TEST(RecordRowStage, RowLimitZeroAndTwo) {
  TaskFixture f;
  RecordTask task = f.task();
  for (std::uint64_t limit : {0u, 2u}) {
    CollectSink sink;
    std::uint64_t count = 0;
    // The stage keeps pointers to the limit and the counter, both of which live in this loop pass
    // together with it.
    RowStage<ToLimitedSink> stage{identity(), ToLimitedSink{{&limit, &count}, &sink}};
    std::vector<value::RowAnswer> answers;
    for (int i = 0; i < 3; ++i) {
      auto r = stage(task, one(std::to_string(i)));
      ASSERT_TRUE(r);
      answers.push_back(*r);
    }
    EXPECT_EQ(sink.rows.size(), limit);
    EXPECT_EQ(answers.back(), value::RowAnswer::Stop);
    // With limit 2 the rows 0 and 1 go through and row 2 is refused; the refused row is not
    // counted, so the counter stays at the limit. With limit 0 the first row is already refused.
    EXPECT_EQ(answers.front(), limit == 0 ? value::RowAnswer::Stop : value::RowAnswer::Continue);
    EXPECT_EQ(count, limit);
  }
}

TEST(RecordRowStage, ShortCircuitFirstOverAbsentSevenNine) {
  TaskFixture f;
  RecordTask task = f.task();
  RowStage<ToFirst> stage{identity(), ToFirst{block_expr("col(0)"), true}};
  EXPECT_EQ(*stage(task, one("absent")), value::RowAnswer::Continue);
  EXPECT_TRUE(stage.downstream.acc.held.is_absent());
  // The row that fills the slot still answers Continue. The stop comes with the next row, and its
  // 9 does not replace the held 7.
  EXPECT_EQ(*stage(task, one("7")), value::RowAnswer::Continue);
  EXPECT_EQ(*stage(task, one("9")), value::RowAnswer::Stop);
  EXPECT_EQ(show(stage.downstream.acc.held), "7");
  // The plain form never stops.
  RowStage<ToFirst> plain{identity(), ToFirst{block_expr("col(0)"), false}};
  for (auto t : {"7", "9"}) EXPECT_EQ(*plain(task, one(t)), value::RowAnswer::Continue);
  EXPECT_EQ(show(plain.downstream.acc.held), "7");
}

TEST(RecordRowStage, LastCountAnyAndValueList) {
  TaskFixture f;
  RecordTask task = f.task();
  RowStage<ToCount> count{identity(), ToCount{block_expr("col(0)")}};
  RowStage<ToLast> last{identity(), ToLast{block_expr("col(0)")}};
  RowStage<ToValueList> list{identity(), ToValueList{}};
  // The same four rows go to three independent stages. An absent value neither counts nor replaces
  // the last held one, yet the list keeps its row so that positions match the input.
  for (auto t : {"null", "absent", "3", "absent"}) {
    ASSERT_TRUE(count(task, one(t)));
    ASSERT_TRUE(last(task, one(t)));
    ASSERT_TRUE(list(task, one(t)));
  }
  EXPECT_EQ(count.downstream.acc.count, 2u);  // null counts, absent does not
  EXPECT_EQ(show(last.downstream.acc.held), "3");
  ASSERT_EQ(list.downstream.rows.size(), 4u);
  EXPECT_TRUE(list.downstream.rows[1][0].is_absent());

  // true decides any, but the answer turns to Stop only on the row after it, and that row's false
  // no longer changes the result.
  RowStage<ToAllAny> any{identity(), ToAllAny{block_expr("col(0)"), true, true}};
  EXPECT_EQ(*any(task, one("false")), value::RowAnswer::Continue);
  EXPECT_EQ(*any(task, one("true")), value::RowAnswer::Continue);
  EXPECT_EQ(*any(task, one("false")), value::RowAnswer::Stop);
  EXPECT_EQ(show(any.downstream.result()), "true");
  // A number is passed over and is not taken as true or false, so all ends without a verdict and
  // is absent, not true.
  RowStage<ToAllAny> all{identity(), ToAllAny{block_expr("col(0)"), false, false}};
  ASSERT_TRUE(all(task, one("1")));
  EXPECT_TRUE(all.downstream.result().is_absent());  // no boolean seen
}

// The kept rows outlive the record they came from: a value viewing the record's text is copied
// out of it, as the producer reuses that text for the next record.
TEST(RecordRowStage, ValueListCopiesOwnTheirText) {
  TaskFixture f;
  RecordTask task = f.task();
  RowStage<ToValueList> list{identity(), ToValueList{}};
  std::string text = "a record text longer than any inline string";
  std::vector<Value> row;
  row.push_back(Value::str_view(text, false));
  ASSERT_TRUE(list(task, row));
  // The views go first, then the bytes are overwritten in place: a kept value that still pointed
  // into text would now read as a run of x.
  row.clear();
  std::fill(text.begin(), text.end(), 'x');
  ASSERT_EQ(list.downstream.rows.size(), 1u);
  EXPECT_TRUE(list.downstream.rows[0][0].is_independent());
  EXPECT_EQ(list.downstream.rows[0][0].as_str(), "a record text longer than any inline string");
}

TEST(RecordReductions, CountSumDistinctAndShortCircuit) {
  TaskFixture f;
  RecordTask task = f.task();
  // Over no rows a count is 0 but a sum is absent.
  CountReduction count(block_expr("col(0)"));
  SumReduction sum_none(block_expr("col(0)"));
  EXPECT_EQ(show(count.result()), "0");
  EXPECT_TRUE(sum_none.result().is_absent());

  CountDistinctReduction distinct(block_expr("col(0)"), false);
  SumReduction sum(block_expr("col(0)"));
  for (auto t : {"1", "1", "2"}) {
    distinct.update({}, one(t));
    sum.update({}, one(t));
  }
  EXPECT_EQ(show(distinct.result()), "2");
  EXPECT_EQ(show(sum.result()), "4");
  EXPECT_TRUE(sum.result().is_absent());  // taken out by the first result

  SumReduction mixed(block_expr("col(0)"));
  mixed.update({}, one("1"));
  // 2^100 is above the decimal range and comes in as a UInt128; adding it to the decimal 1 makes
  // the sum absent and raises no error.
  std::vector<Value> wide;
  wide.push_back(Value::uint128(u128(1) << 100));
  mixed.update({}, wide);
  EXPECT_TRUE(mixed.result().is_absent());

  // Reporting reductions: every one sees the row; stop once every one was decided before it.
  RowStage<ToReportingReductions> stage{identity(), {}};
  stage.downstream.reductions.push_back(
      std::make_unique<AllAnyReduction>(block_expr("col(0)"), true));
  stage.downstream.reductions.push_back(
      std::make_unique<AllAnyReduction>(block_expr("col(0)"), false));
  // The first row decides any and the second decides all, so the third is the first row that finds
  // both settled and gets Stop.
  EXPECT_EQ(*stage(task, one("true")), value::RowAnswer::Continue);
  EXPECT_EQ(*stage(task, one("false")), value::RowAnswer::Continue);  // `all` decides here
  EXPECT_EQ(*stage(task, one("true")), value::RowAnswer::Stop);
  EXPECT_EQ(show(stage.downstream.reductions[0]->result()), "true");
  EXPECT_EQ(show(stage.downstream.reductions[1]->result()), "false");
  // The copy takes the state along, and unlike the sum above this result can be read more than
  // once.
  auto clone = stage.downstream.reductions[0]->boxed_clone();
  EXPECT_EQ(show(clone->result()), "true");
}

// `first(a), all(b)`: a held `first` does not end the list while `all` is still open.
TEST(RecordReductions, ReportingReductionsStopOnlyWhenEveryOneIsDecided) {
  TaskFixture f;
  RecordTask task = f.task();
  std::vector<expr::CompiledExpression> pair;
  pair.push_back(block_expr("col(0)"));
  pair.push_back(block_expr("col(1)"));
  RowStage<ToReportingReductions> stage{Projection(std::move(pair)), {}};
  stage.downstream.reductions.push_back(std::make_unique<FirstReduction>(block_expr("col(0)")));
  stage.downstream.reductions.push_back(
      std::make_unique<AllAnyReduction>(block_expr("col(1)"), false));
  const Value r1[] = {json("1"), json("true")};
  const Value r2[] = {json("2"), json("false")};
  const Value r3[] = {json("3"), json("true")};
  // The first row settles first with 1, the second settles all with false, and only the third row
  // meets a fully decided list. The later 2 and 3 leave the held 1 alone.
  EXPECT_EQ(*stage(task, r1), value::RowAnswer::Continue);
  EXPECT_EQ(*stage(task, r2), value::RowAnswer::Continue);
  EXPECT_EQ(*stage(task, r3), value::RowAnswer::Stop);
  EXPECT_EQ(show(stage.downstream.reductions[0]->result()), "1");
  EXPECT_EQ(show(stage.downstream.reductions[1]->result()), "false");
}

TEST(FlattenedDistinctCount, ArraysCountElementsNullCountsAbsentDoesNot) {
  struct Case {
    std::vector<std::string_view> rows;
    std::uint64_t expected;
  };
  // One level of array is opened: [1,2] and [2,3] give 1, 2 and 3, while [[1],[1]] gives two equal
  // arrays [1], so one key. An empty array adds nothing. An element 1 and a plain 1 are the same
  // key, the string "1" is another.
  const Case cases[] = {
      {{"[1,2]", "[2,3]"}, 3},      {{"[]"}, 0},
      {{"[[1],[1]]"}, 1},           {{"null", "absent", "null"}, 1},
      {{"[1,2]", "1", "\"1\""}, 3},
  };
  for (const Case& c : cases) {
    DistinctCountState state;
    const auto arg = block_expr("col(0)");
    for (auto t : c.rows) count_distinct_add_flattened(state, arg, std::nullopt, one(t));
    EXPECT_EQ(state.count, c.expected) << c.rows.front();
  }
  TaskFixture f;
  // The true selects the same flattening in the boxed reduction, as the equal count shows.
  CountDistinctReduction kiv(block_expr("col(0)"), true);
  kiv.update({}, one("[1,2]"));
  kiv.update({}, one("[2,3]"));
  EXPECT_EQ(show(kiv.result()), "3");
}

TEST(RecordRowStage, DistinctPassesTheFirstOfEqualKeysOnce) {
  TaskFixture f;
  RecordTask task = f.task();
  CollectSink sink;
  bool produced = false;
  std::vector<expr::CompiledExpression> keys;
  keys.push_back(block_expr("col(0)"));
  RowStage<ToDistinctByKey> by_key{identity(),
                                   ToDistinctByKey{std::move(keys), {}, {}, &produced, &sink}};
  ASSERT_TRUE(by_key(task, one("5")));
  EXPECT_TRUE(produced);
  // Cleared by the test, so that the repeated 5 can be seen to leave it alone: the flag is raised
  // for a row that goes on to the sink.
  produced = false;
  ASSERT_TRUE(by_key(task, one("5")));
  EXPECT_FALSE(produced);
  ASSERT_TRUE(by_key(task, one("6")));
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"[5]", "[6]"}));

  CollectSink rows;
  RowStage<ToDistinctRow> whole{identity(), ToDistinctRow{{}, &produced, &rows}};
  // null equals null and absent equals absent, but the two are different keys, so six rows leave
  // three.
  for (auto t : {"1", "1", "null", "null", "absent", "absent"}) ASSERT_TRUE(whole(task, one(t)));
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"[1]", "[null]", "[undefined]"}));
}

TEST(RecordRowStage, SortKeysKeepAbsentAndDirections) {
  TaskFixture f;
  std::vector<CompiledSortKey> keys;
  // The row has a single column, so this key has nothing to read. Its absent value still takes the
  // first slot, which keeps each result lined up with its key.
  keys.push_back({block_expr("col(1)"), SortDirection::Descending});
  keys.push_back({block_expr("col(0)"), SortDirection::Ascending});
  auto out = evaluate_sort_keys(keys, f.task(), one("4"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].value.is_absent());
  EXPECT_EQ(out[0].direction, SortDirection::Descending);
  EXPECT_EQ(show(out[1].value), "4");
  EXPECT_EQ(out[1].direction, SortDirection::Ascending);
}

TEST(RecordRowStage, CancelledTaskFailsBeforeTheDownstream) {
  TaskFixture f;
  RecordTask task = f.task();
  RowStage<ToCount> count{identity(), ToCount{block_expr("col(0)")}};
  ASSERT_TRUE(count(task, one("1")));
  f.runtime.token().cancel();
  // Full checks run every `interval` calls; call until one fails. The failing call leaves the
  // downstream untouched.
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    // Taken anew on each pass, because calls before the failing one still count their row.
    const std::uint64_t before = count.downstream.acc.count;
    failed = !count(task, one("1")).has_value();
    if (failed) {
      EXPECT_EQ(count.downstream.acc.count, before);
    }
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace oskel::queries
