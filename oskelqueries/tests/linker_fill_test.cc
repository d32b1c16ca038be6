// Gap filling: the timestamp a row carries, the grid step `ivl`, and the Fill and WindowedFill
// operators, which hand on every row with a fill row for every step of the range the rows leave
// out; both give the same rows for the same ordered input, stop for good when their sink does,
// and are cancelled promptly however long the range.

#include <gtest/gtest.h>

#include <limits>

#include "linker_test_support.h"
#include "oskel/queries/linker/fill_rows.h"
#include "oskel/queries/linker/link.h"
#include "oskel/runtime/cancellation_token.h"

namespace oskel::queries {
namespace {

using namespace testing;
using Rows = std::vector<std::string>;
using value::StreamStep;

// Ends in 5, so on a grid of origin 0 and interval 10 the largest step is kMax - 5. One step more
// would not fit in 64 bits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Folds success into the text "ok", so a call that should have been refused shows up as a plain
// string mismatch.
std::string message(const Result<uint64_t>& r) { return r ? "ok" : r.error().message(); }

TEST(FillTimestamp, TheFirstColumnIsAWholeDecimalWithinU64) {
  EXPECT_EQ(message(fill_timestamp({})), "fill blocks require an input column");
  struct Case {
    Value ts;
    std::string error;
  };
  // Three refusals are told apart: an absent cell, a cell that is not a number, and a number that
  // is not a whole value from 0 to 2^64 - 1. Text that reads as a number counts as not a number,
  // in the string form and in the number-text form. The zero built with its last argument true is
  // refused, while the plain 0 at the end of the test is accepted.
  Case refused[] = {
      {Value::absent(), "fill blocks expect a defined timestamp input"},
      {Value::null(), "fill blocks expect a numeric timestamp"},
      {Value::string("20"), "fill blocks expect a numeric timestamp"},
      {Value::number_text_view("20"), "fill blocks expect a numeric timestamp"},
      {Value::boolean(true), "fill blocks expect a numeric timestamp"},
      {expr::testing::json("20.5"), "fill blocks expect a timestamp within the range of u64"},
      {expr::testing::json("-1"), "fill blocks expect a timestamp within the range of u64"},
      {Value::decimal(*value::Decimal::from_raw_parts(0, 0, true)),
       "fill blocks expect a timestamp within the range of u64"},
      {expr::testing::json("18446744073709551616"),
       "fill blocks expect a timestamp within the range of u64"},
  };
  for (const Case& c : refused) {
    // The second column is a boolean, which would itself be refused as a timestamp, so the range
    // errors expected here can come only from the first column.
    const Value row[] = {c.ts.view(), Value::boolean(true)};
    EXPECT_EQ(message(fill_timestamp(row)), c.error) << value::kind_name(c.ts.kind());
  }
  // A fraction made of zeros is still whole: all three spellings give 20, while 20.5 is refused
  // above.
  for (std::string_view text : {"20", "20.0", "20.000"}) {
    const Value row[] = {expr::testing::json(text)};
    auto ts = fill_timestamp(row);
    ASSERT_TRUE(ts) << text;
    EXPECT_EQ(*ts, 20u) << text;
  }
  const Value largest[] = {expr::testing::json("18446744073709551615")};
  ASSERT_TRUE(fill_timestamp(largest));
  EXPECT_EQ(*fill_timestamp(largest), kMax);
  const Value zero[] = {expr::testing::json("0")};
  EXPECT_EQ(*fill_timestamp(zero), 0u);
}

TEST(FillTimestamp, IvlIsTheGridStepAtOrBelow) {
  struct Case {
    uint64_t origin, interval, x;
    std::optional<uint64_t> step;
  };
  // The grid runs both ways from its origin. Origin 25 with interval 10 also has the step 15,
  // which is the answer for 23. Origin 5 has no step at or below 4, since the next one down would
  // be -5, so that case is an error. In the last case kMax leaves remainder 1 when divided by 7,
  // so the steps near 0 are 1, 8 and so on, and 3 maps to 1.
  const Case cases[] = {
      {0, 10, 0, 0},           {0, 10, 9, 0},    {0, 10, 10, 10}, {5, 10, 14, 5},
      {5, 10, 4, {}},          {25, 10, 23, 15}, {3, 10, 2, {}},  {0, 1, kMax, kMax},
      {0, 10, kMax, kMax - 5}, {kMax, 7, 3, 1},
  };
  for (const Case& c : cases) {
    auto s = ivl(c.origin, c.interval, c.x);
    if (c.step) {
      ASSERT_TRUE(s) << c.origin << " " << c.interval << " " << c.x;
      EXPECT_EQ(*s, *c.step) << c.origin << " " << c.interval << " " << c.x;
    } else {
      EXPECT_EQ(message(s), "interval is not in u64 range") << c.x;
    }
  }
  EXPECT_EQ(message(ivl(0, 0, 5)), "the interval of a fill block must be at least 1");
}

// Rows are [timestamp, 1]; fill rows [step, 0]. "r10" / "f10" in the expectations.
Rows expand(const Rows& marks) {
  Rows out;
  // The mark's first letter picks the second column: "r10" becomes "10 1" and "f20" becomes "20
  // 0".
  for (const std::string& m : marks) out.push_back(m.substr(1) + (m[0] == 'r' ? " 1" : " 0"));
  return out;
}

// The second cell is 1 in each source row, against the 0 that fill_block gives by default, so the
// output shows where a row came from.
std::vector<std::vector<std::string>> input(const std::vector<uint64_t>& ts) {
  std::vector<std::vector<std::string>> rows;
  for (uint64_t t : ts) rows.push_back({std::to_string(t), "1"});
  return rows;
}

// Fill collects and sorts its input, so it takes rows in any order. The other two are
// WindowedFill, which works on rows as they arrive and needs them ordered in the direction named.
enum class Op { Fill, Ascending, Descending };

// The default values hold one constant, which makes a fill row as wide as the two-column source
// rows. An empty list leaves the step as the only column.
Block fill_block(Op op, TimestampRange range, uint64_t origin, uint64_t interval,
                 FillValues values = {expr::Constant::from_u64(0)}) {
  if (op == Op::Fill) return FillBlock{range, origin, interval, std::move(values)};
  return WindowedFillBlock{
      range, origin, interval, std::move(values),
      op == Op::Ascending ? SortDirection::Ascending : SortDirection::Descending};
}

// A source that yields a step without a row before each of its rows, as a budgeted pump does.
class YieldingRows final : public value::RowStream {
 public:
  explicit YieldingRows(std::vector<std::vector<std::string>> rows) : rows_(std::move(rows)) {}
  Result<StreamStep> run_step(value::RowSink& sink) override {
    // The flag starts false and flips first, so calls 1, 3, 5 return Continue without touching the
    // sink, and calls 2, 4, 6 go to the rows. The end of the input is therefore also preceded by
    // an empty step.
    yield_ = !yield_;
    if (yield_) return StreamStep::Continue;
    return rows_.run_step(sink);
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    // Leaves the loop on Stop as well as on Finished; an error returns through OSKEL_TRY.
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }

 private:
  FixedRows rows_;
  bool yield_ = false;
};

// The pull count is kept by the FixedRows source alone; with a yielding source it stays 0.
struct Filled {
  Result<Rows> rows;
  int handed_out = 0;
};

Filled run(Op op, TimestampRange range, std::vector<uint64_t> ts, bool by_steps,
           uint64_t origin = 0, uint64_t interval = 10,
           std::optional<size_t> stop_after = std::nullopt, bool yielding = false) {
  // The source holds a pointer to the count in this object, so it is declared before the stream
  // and outlives it.
  Filled out{Rows{}, 0};
  QueryRuntime rt = test_runtime();
  std::unique_ptr<value::RowStream> source;
  if (yielding) {
    source = std::make_unique<YieldingRows>(input(ts));
  } else {
    source = std::make_unique<FixedRows>(input(ts), &out.handed_out);
  }
  auto s = link_select_source(std::move(source), {fill_block(op, range, origin, interval)},
                              runtime::TaskDescriptor{}, rt);
  // A refusal while linking and a failure while running end up in the same field, so a caller that
  // must tell them apart has to link the block itself.
  if (!s) {
    out.rows = std::unexpected(std::move(s).error());
    return out;
  }
  Collect sink;
  sink.stop_after = stop_after;
  // The stream has two ways of being driven, single steps and one run to completion, and the tests
  // expect the same rows from both.
  if (by_steps) {
    out.rows = drain_by_steps(**s, sink);
  } else {
    auto done = (*s)->run_to_completion(sink);
    out.rows = done ? Result<Rows>(sink.rows) : std::unexpected(std::move(done).error());
  }
  return out;
}

// Origin and interval come last with defaults, so a case that ends in one extra number, such as 5,
// sets the origin and keeps the interval of 10.
struct WalkCase {
  const char* name;
  std::vector<Op> ops;
  TimestampRange range;
  std::vector<uint64_t> rows;
  Rows expected;
  uint64_t origin = 0;
  uint64_t interval = 10;
};

TEST(FillOperators, EmitEveryStepOfTheRangeOnceWithTheRowsInOrder) {
  // Fill emits in ascending order and so shares its expected rows with the ascending WindowedFill.
  // The list with all three is for cases whose expected output has at most one row and reads the
  // same in either direction.
  const std::vector<Op> asc = {Op::Fill, Op::Ascending};
  const std::vector<Op> desc = {Op::Descending};
  const std::vector<Op> both = {Op::Fill, Op::Ascending, Op::Descending};
  // The start is rounded down to the grid and the end is exclusive. For 15..45 the walk begins at
  // 10 and its last step is 40, the last one below 45. This is why 20..20 gives nothing while
  // 25..25 gives 20: the start drops to 20, which is still below 25. Without an end, ascending
  // filling goes no further than the last row, and no rows means no output. A row past the end
  // extends the walk: with 10..30 and a row at 50, the steps 30 and 40 are filled too.
  const WalkCase cases[] = {
      {"empty 10..50", asc, {10, 50}, {}, {"f10", "f20", "f30", "f40"}},
      {"empty 15..45", asc, {15, 45}, {}, {"f10", "f20", "f30", "f40"}},
      {"empty open", asc, {10, {}}, {}, {}},
      {"empty open descending", desc, {10, {}}, {}, {}},
      {"descending empty 10..50", desc, {10, 50}, {}, {"f40", "f30", "f20", "f10"}},
      {"rows 10 40", asc, {10, 50}, {10, 40}, {"r10", "f20", "f30", "r40"}},
      {"one row 10..60", asc, {10, 60}, {30}, {"f10", "f20", "r30", "f40", "f50"}},
      {"descending one row 10..60", desc, {10, 60}, {30}, {"f50", "f40", "r30", "f20", "f10"}},
      {"every step", asc, {10, 40}, {10, 20, 30}, {"r10", "r20", "r30"}},
      {"rows past the end", asc, {10, 30}, {10, 50}, {"r10", "f20", "f30", "f40", "r50"}},
      // Repeated timestamps: every row is kept in arrival order, and the next step is filled.
      {"repeat", asc, {10, {}}, {10, 10, 30}, {"r10", "r10", "f20", "r30"}},
      {"repeat descending", desc, {0, 40}, {30, 30, 10}, {"r30", "r30", "f20", "r10", "f0"}},
      // Stepping below 0 ends a descending walk without an error.
      {"descending to 0", desc, {0, 30}, {}, {"f20", "f10", "f0"}},
      {"descending below the interval", desc, {5, 20}, {15, 5}, {"r15", "r5"}, 5},
      {"descending open", desc, {0, {}}, {40, 10}, {"r40", "f30", "f20", "r10", "f0"}},
      {"origin 25 start 23", asc, {23, 40}, {}, {"f15", "f25", "f35"}, 25},
      {"start = end on the grid", asc, {20, 20}, {}, {}},
      {"start = end off the grid", both, {25, 25}, {}, {"f20"}},
      {"end on the grid below the interval", both, {0, 0}, {}, {}},
      {"end on the grid below the interval, origin 5", both, {5, 5}, {}, {}, 5},
      // Steps past 2^64 - 1 end the walk instead of wrapping.
      {"up to the largest step",
       asc,
       {kMax - 15, kMax},
       {},
       {"f18446744073709551600", "f18446744073709551610"}},
      {"a row past the last step",
       asc,
       {kMax - 15, {}},
       {kMax - 15, kMax},
       {"r18446744073709551600", "f18446744073709551610", "r18446744073709551615"}},
  };
  for (const WalkCase& c : cases) {
    for (Op op : c.ops) {
      for (bool by_steps : {false, true}) {
        const std::string what = std::string(c.name) + (op == Op::Fill ? " fill" : " windowed") +
                                 (by_steps ? " by steps" : "");
        Filled r = run(op, c.range, c.rows, by_steps, c.origin, c.interval);
        ASSERT_TRUE(r.rows) << what << ": " << r.rows.error().message();
        EXPECT_EQ(*r.rows, expand(c.expected)) << what;
      }
    }
  }
  // The same walk over a source that yields steps without rows.
  Filled yielding = run(Op::Ascending, {10, 60}, {20, 40}, true, 0, 10, std::nullopt, true);
  // A step without a row must not be taken for the end of the input. Otherwise the tail would
  // start too early and 40 would come out as a fill row ahead of its real row.
  ASSERT_TRUE(yielding.rows);
  EXPECT_EQ(*yielding.rows, expand({"f10", "r20", "f30", "r40", "f50"}));
}

// The optimizer may run a fill either way: WindowedFill over ascending input gives Fill's rows,
// over descending input Fill's rows reversed, rows outside the range included.
TEST(FillOperators, BothDirectionsFillTheStepsTheCollectingFillDoes) {
  // Six ranges against eight inputs. They cover starts and ends off the grid, an open end, ranges
  // that are empty on and off the grid, and rows before, inside and past the range.
  const TimestampRange ranges[] = {{10, 50}, {15, 45}, {10, {}}, {0, 30}, {30, 30}, {25, 25}};
  const std::vector<uint64_t> inputs[] = {{},   {10},        {0},   {60},
                                          {40}, {0, 20, 70}, {100}, {0, 10, 20, 30, 40, 50}};
  for (const TimestampRange& range : ranges) {
    for (const std::vector<uint64_t>& rows : inputs) {
      const std::string what = std::to_string(range.start) + ".." +
                               (range.end ? std::to_string(*range.end) : "") + " with " +
                               std::to_string(rows.size()) + " rows";
      // Fill's own output serves as the expectation here, so this test proves agreement only; the
      // literal rows are pinned by the walk cases above. Fill runs to completion while both
      // windowed runs go step by step.
      Filled fill = run(Op::Fill, range, rows, false);
      ASSERT_TRUE(fill.rows) << what;
      Filled ascending = run(Op::Ascending, range, rows, true);
      ASSERT_TRUE(ascending.rows) << what;
      EXPECT_EQ(*ascending.rows, *fill.rows) << what;
      // The descending operator needs its input largest first, so the ascending list is turned
      // round before the run and Fill's output after it.
      const std::vector<uint64_t> down(rows.rbegin(), rows.rend());
      Filled descending = run(Op::Descending, range, down, true);
      ASSERT_TRUE(descending.rows) << what;
      const Rows reversed(fill.rows->rbegin(), fill.rows->rend());
      EXPECT_EQ(*descending.rows, reversed) << what;
    }
  }
}

TEST(FillOperators, FillSortsItsInputAndKeepsEveryRow) {
  Filled r = run(Op::Fill, {0, 50}, {30, 10, 30, 0}, false);
  ASSERT_TRUE(r.rows);
  // Sorted, the input is 0, 10, 30, 30. Both rows at 30 survive, and only 20 and 40 are missing
  // below the end of 50.
  EXPECT_EQ(*r.rows, expand({"r0", "r10", "f20", "r30", "r30", "f40"}));

  // Without fill values a fill row is the step alone; rows keep all their columns.
  QueryRuntime rt = test_runtime();
  for (Op op : {Op::Fill, Op::Ascending}) {
    auto s =
        link_select_source(std::make_unique<FixedRows>(input({20})),
                           {fill_block(op, {0, 30}, 0, 10, {})}, runtime::TaskDescriptor{}, rt);
    ASSERT_TRUE(s);
    Collect sink;
    ASSERT_TRUE((*s)->run_to_completion(sink));
    // The widths differ within one output: steps 0 and 10 are a single column, the source row at
    // 20 keeps its two. Step 30 is the exclusive end and is left out.
    EXPECT_EQ(sink.rows, (Rows{"0", "10", "20 1"}));
  }
}

TEST(FillOperators, ErrorsComeBeforeAnyRowOrEndTheRun) {
  QueryRuntime rt = test_runtime();
  for (Op op : {Op::Fill, Op::Ascending, Op::Descending}) {
    // An interval of 0 has no grid: the block is refused before the source gives a row.
    int handed_out = 0;
    auto zero = link_select_source(std::make_unique<FixedRows>(input({10}), &handed_out),
                                   {fill_block(op, {0, 30}, 0, 0)}, runtime::TaskDescriptor{}, rt);
    // The refusal comes from linking itself, so there is no stream to run.
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "the interval of a fill block must be at least 1");
    EXPECT_EQ(handed_out, 0);

    // A range whose start has no step at or above 0.
    Filled below = run(op, {2, 30}, {10}, true, 3);
    // With origin 3 and interval 10, the step at or below a start of 2 would be -7. Nothing was
    // pulled from the source when the error came.
    ASSERT_FALSE(below.rows);
    EXPECT_EQ(below.rows.error().message(), "interval is not in u64 range");
    EXPECT_EQ(below.handed_out, 0);
  }
  // A row without a timestamp: Fill emits nothing, WindowedFill fails at that row.
  for (Op op : {Op::Fill, Op::Ascending}) {
    auto s = link_select_source(
        std::make_unique<FixedRows>(std::vector<std::vector<std::string>>{{"10"}, {"\"x\""}}),
        {fill_block(op, {0, 30}, 0, 10)}, runtime::TaskDescriptor{}, rt);
    ASSERT_TRUE(s);
    Collect sink;
    auto done = (*s)->run_to_completion(sink);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "fill blocks expect a numeric timestamp");
    // WindowedFill has passed on step 0 and the row 10 before it meets the string, and those rows
    // stay with the sink. Fill must read its whole input to sort it, so the bad row fails the run
    // before anything is emitted. The source rows here have one column, hence "10" rather than "10
    // 1".
    EXPECT_EQ(sink.rows, op == Op::Fill ? Rows{} : (Rows{"0 0", "10"}));
  }
}

TEST(FillOperators, NothingFollowsAStop) {
  for (Op op : {Op::Fill, Op::Ascending, Op::Descending}) {
    // Stopped on a fill row, on a forwarded row, and on the row before the tail.
    for (size_t stop_after : {1u, 2u, 3u}) {
      for (bool by_steps : {false, true}) {
        // Ascending output begins f0, r10, r20. Descending output begins f50, f40, f30, so its
        // three stops fall on fill rows inside the gap above the first source row.
        Filled r = run(
            op, {0, 60},
            op == Op::Descending ? std::vector<uint64_t>{20, 10} : std::vector<uint64_t>{10, 20},
            by_steps, 0, 10, stop_after);
        ASSERT_TRUE(r.rows);
        // An exact count: a single row pushed after the stop, from the gap, the source or the
        // tail, would make it larger.
        EXPECT_EQ(r.rows->size(), stop_after) << stop_after;
      }
    }
  }
  // A stopped stream stays finished.
  QueryRuntime rt = test_runtime();
  auto s = link_select_source(std::make_unique<FixedRows>(input({30})),
                              {fill_block(Op::Ascending, {0, 60}, 0, 10)},
                              runtime::TaskDescriptor{}, rt);
  ASSERT_TRUE(s);
  Collect sink;
  sink.stop_after = 4;  // the forwarded row 30 is the fourth
  // One step carries the whole gap together with the row that closes it: f0, f10, f20 and r30 all
  // reach the sink in this call.
  ASSERT_EQ(*(*s)->run_step(sink), StreamStep::Stop);
  // The sink would now take more rows, so a stream that resumed would add the tail f40 and f50 and
  // be caught by the comparison below.
  sink.stop_after.reset();
  ASSERT_EQ(*(*s)->run_step(sink), StreamStep::Finished);
  EXPECT_EQ(sink.rows, expand({"f0", "f10", "f20", "r30"}));
}

TEST(FillOperators, EncodedRowsAreReadAndForwarded) {
  QueryRuntime rt = test_runtime();
  for (Op op : {Op::Fill, Op::Ascending}) {
    auto s =
        link_select_source(std::make_unique<EncodedRows>(Rows{EncodedRows::encode({"10", "1"}),
                                                              EncodedRows::encode({"30", "1"})}),
                           {fill_block(op, {0, 40}, 0, 10)}, runtime::TaskDescriptor{}, rt);
    ASSERT_TRUE(s);
    Collect sink;
    ASSERT_TRUE((*s)->run_to_completion(sink));
    // The timestamp is read out of the encoded form to find the gaps, and the row still arrives
    // with both of its columns.
    EXPECT_EQ(sink.rows, expand({"f0", "r10", "f20", "r30"}));
  }
}

// A range of 2^64 steps: a cancellation met while the fill rows are emitted ends the run within
// a few thousand more rows.
TEST(FillOperators, ALongRangeIsCancelledPromptly) {
  struct Cancelling final : value::RowSink {
    Result<value::RowAnswer> push_row(std::span<const Value>) override {
      // The sink cancels from inside the walk but goes on answering Continue, so only the
      // cancellation check can end the run, not a stop.
      if (++rows == 100) token.cancel();
      return value::RowAnswer::Continue;
    }
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
      return value::RowAnswer::Continue;
    }
    runtime::CancellationToken token;
    uint64_t rows = 0;
  };
  for (Op op : {Op::Fill, Op::Ascending, Op::Descending}) {
    // The empty input makes the operator walk to the end of the range, and a single row at kMax
    // makes it walk the gap in front of a row. Both walks have to check for cancellation.
    for (std::vector<uint64_t> rows : {std::vector<uint64_t>{}, std::vector<uint64_t>{kMax}}) {
      // In a descending walk a row at kMax comes first and has no gap before it, so the empty
      // input is the case that matters.
      if (op == Op::Descending && !rows.empty()) continue;
      Cancelling sink;
      runtime::RuntimeContextOptions options;
      // The context gets the same token the sink cancels, and it must be in place before linking,
      // because the stream runs under the context it was linked with.
      options.token = sink.token;
      QueryRuntime rt = test_runtime();
      rt.context = runtime::RuntimeExecutionContext::standalone(options);
      auto s = link_select_source(std::make_unique<FixedRows>(input(rows)),
                                  {fill_block(op, {0, kMax}, 0, 1)}, runtime::TaskDescriptor{}, rt);
      ASSERT_TRUE(s);
      auto done = (*s)->run_to_completion(sink);
      // Success would mean that the walk had gone through the entire range, so an error is the
      // only outcome that shows the cancellation was seen.
      ASSERT_FALSE(done);
      // Allows the hundred rows up to the cancellation and two full check intervals after it.
      EXPECT_LT(sink.rows, 100u + 2 * runtime::kDefaultMaxCheckInterval);
    }
  }
}

}  // namespace
}  // namespace oskel::queries
