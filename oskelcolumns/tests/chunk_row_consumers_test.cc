// Every consumer kind driven by the chunk reader over hand-made columns.

#include "oskel/columns/project/chunk_row_consumers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/read/chunk/chunk_reader.h"
#include "support/run_sources.h"

namespace oskel::columns {
namespace {

using testing::show;
using testing::show_row;
using testing::TestTask;

Value num(std::int64_t n) { return Value::decimal(value::Decimal::from_i64(n)); }

// One row per value in the column, absent values leaving a gap in the runs.
class ValuesSource final : public RunSource {
 public:
  // Keeps a pointer to the column and not a copy, so the list given here must outlive the source.
  explicit ValuesSource(const std::vector<Value>& values) : values_(&values) {}
  Result<bool> fill(ValueChunk& chunk) override {
    // The position is kept between calls: when the chunk is full the loop ends early, and the next
    // fill goes on from the same value.
    while (next_ < values_->size() && chunk.has_capacity()) {
      const Value& v = (*values_)[next_];
      // The row number is the index in the column. An absent value pushes nothing while the
      // position still moves on, so {-1, 5, -1} yields the single run of row 1. The clone leaves
      // the column intact, which lets one test read the same columns several times.
      if (v.is_present()) chunk.push(next_, 1, v.clone());
      ++next_;
    }
    return next_ == values_->size();
  }

 private:
  const std::vector<Value>* values_;
  std::size_t next_ = 0;
};

// Reads rows 0..n-1 of the given columns (one value per row each) into the consumer.
template <class Consumer>
Result<bool> read_columns(TestTask& t, const std::vector<std::vector<Value>>& columns,
                          std::uint64_t rows, Consumer& consumer) {
  std::vector<std::size_t> exprs(columns.size());
  for (std::size_t i = 0; i < exprs.size(); ++i) exprs[i] = i;
  // The mask goes unused: the sources give all their rows, which fits because the mask passed
  // below selects all rows.
  auto evaluate = [&](const std::size_t& i, const RowMask&) -> Result<BoxedRunSource> {
    return BoxedRunSource(std::make_unique<ValuesSource>(columns[i]));
  };
  // The row count is given apart from the columns and may exceed their length; rows past the end
  // of a column come out absent.
  RowMask mask = RowMask::all(rows);
  return read_chunk_rows(t.task, std::span<const std::size_t>(exprs), mask, consumer, evaluate);
}

// Negative numbers stand for absent values, so {1, -1, 2} is a present 1, a gap and a present 2.
std::vector<Value> values(std::initializer_list<int> ns) {
  std::vector<Value> out;
  for (int n : ns) out.push_back(n < 0 ? Value::absent() : num(n));
  return out;
}

// Columns built from moved value lists (values cannot be copied).
template <class... Cols>
std::vector<std::vector<Value>> columns(Cols&&... cols) {
  std::vector<std::vector<Value>> out;
  (out.push_back(std::move(cols)), ...);
  return out;
}

// The value of one column, counting its evaluations.
struct ColumnExpr {
  std::size_t index;
  // Mutable because evaluation is const. The tests read the count from their own object after the
  // read, so it comes out right only if the consumer refers to that object instead of copying it.
  mutable int evaluations = 0;
  Value evaluate(Row row) const {
    ++evaluations;
    // An index past the end of the row gives absent instead of reading out of bounds. The result
    // is a view of the row's value, so a consumer that keeps it after the row is gone needs a
    // value of its own.
    return index < row.size() ? row[index].view() : Value::absent();
  }
};

class RecordingSink final : public value::RowSink {
 public:
  explicit RecordingSink(int stop_at = -1) : stop_at_(stop_at) {}
  Result<RowAnswer> push_row(Row row) override {
    rows.push_back(show_row(row));
    // The row is recorded before the answer is chosen, so the stopping row is kept too: with
    // stop_at 1 the second push makes the size 2, 2 - 1 matches, and two rows stay recorded. The
    // default of -1 matches no row.
    return static_cast<int>(rows.size()) - 1 == stop_at_ ? RowAnswer::Stop : RowAnswer::Continue;
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return fail(Error::generic("unexpected frame"));
  }
  std::vector<std::string> rows;

 private:
  int stop_at_;
};

static_assert(ChunkRowConsumer<RowSinkConsumer<>>);
static_assert(ChunkRowConsumer<RowSinkConsumer<RecordingSink>>);
static_assert(ChunkRowConsumer<RowLimitConsumer<>>);
static_assert(ChunkRowConsumer<StageCallConsumer<BoxedChunkRowStage>>);
static_assert(ChunkRowConsumer<DistinctConsumer<ColumnExpr>>);
static_assert(ChunkRowConsumer<TransformConsumer<ColumnExpr>>);
static_assert(ChunkRowConsumer<ShortCircuitAllAnyConsumer<CompiledRowExpression>>);
static_assert(ChunkRowConsumer<ReductionsConsumer<int>>);
static_assert(ChunkRowConsumer<EvaluateAccumulateConsumer<ColumnExpr, value::NumericSum>>);
static_assert(ChunkRowConsumer<RowCollectorConsumer>);

TEST(ChunkRowConsumers, RowLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t passed;
    bool stopped;
  };
  const Case cases[] = {{0, 0, true}, {3, 3, true}, {10, 10, true}, {20, 10, false}};
  for (const Case& c : cases) {
    TestTask t;
    auto cols = columns(values({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    RecordingSink sink;
    std::uint64_t count = 0;
    RowLimitConsumer<RecordingSink> consumer(c.limit, count, t.task, sink);
    // One row more than the values, so that a limit above them ends with an absent row.
    auto result = read_columns(t, cols, 11, consumer);
    ASSERT_TRUE(result);
    // A limit above the ten values lets through all eleven rows, the last one absent.
    std::size_t want = c.limit > 10 ? 11 : c.passed;
    EXPECT_EQ(sink.rows.size(), want) << c.limit;
    EXPECT_EQ(count, want);
    // Limit 10 counts as a stop although an eleventh row is left, and limit 0 stops without
    // passing a row. With 20 the rows run out first and the answer is false.
    EXPECT_EQ(*result, c.limit <= 10) << c.limit;
  }
}

TEST(ChunkRowConsumers, RowSinkStopsWithTheSink) {
  TestTask t;
  auto cols = columns(values({1, 2, 3}), values({-1, 5, -1}));
  RecordingSink sink(1);
  value::RowSink& base = sink;
  RowSinkConsumer<> consumer(base);
  auto result = read_columns(t, cols, 3, consumer);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // The sink answers Stop on row 1 after recording it, so row 2 does not arrive. The dash is the
  // absent value of the second column.
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"[Decimal,-]", "[Decimal,Decimal]"}));
}

TEST(ChunkRowConsumers, ShortCircuitFirstAndFirst) {
  TestTask t;
  auto cols = columns(values({-1, -1, 7, 8}));
  {
    ColumnExpr arg{0};
    value::FirstAccumulator first;
    ShortCircuitFirstConsumer<ColumnExpr> consumer(arg, first, t.task);
    auto result = read_columns(t, cols, 4, consumer);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_EQ(first.finish().as_decimal().to_string(), "7");
    // Rows 0 and 1 are absent and row 2 gives 7, which ends the read: three evaluations, and the 8
    // in row 3 is not looked at.
    EXPECT_EQ(arg.evaluations, 3);
  }
  {
    ColumnExpr arg{0};
    value::FirstAccumulator first;
    FirstConsumer<ColumnExpr> consumer(arg, first, t.task);
    auto more = columns(values({-1, -1, 7, 8}), values({1, 1, 1, 1, 1, 1}));
    auto result = read_columns(t, more, 6, consumer);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);  // the last group ends at the row count
    EXPECT_EQ(first.finish().as_decimal().to_string(), "7");
    // Six rows are selected, yet the argument is evaluated for rows 0 to 2 alone: with the first
    // value held, later rows need no evaluation.
    EXPECT_EQ(arg.evaluations, 3);
  }
}

TEST(ChunkRowConsumers, CountLastAndRowCollectorKeepOwnedValues) {
  TestTask t;
  std::vector<Value> col;
  col.push_back(Value::null());
  col.push_back(Value::absent());
  col.push_back(num(1));
  auto cols = columns(std::move(col));
  ColumnExpr arg{0};
  value::CountAccumulator count;
  CountConsumer<ColumnExpr> counting(arg, count, t.task);
  ASSERT_TRUE(read_columns(t, cols, 3, counting));
  // Null is a value and counts, absent is not: null, absent and 1 make 2.
  EXPECT_EQ(count.count, 2u);

  auto lasts = columns(values({1, -1, 2, -1}));
  value::LastAccumulator last_value;
  LastConsumer<ColumnExpr> last(arg, last_value, t.task);
  ASSERT_TRUE(read_columns(t, lasts, 4, last));
  EXPECT_EQ(last_value.finish().as_decimal().to_string(), "2");

  std::vector<Value> texts;
  texts.push_back(Value::string("a text that is long enough to be owned"));
  texts.push_back(Value::absent());
  auto tcols = columns(std::move(texts));
  std::vector<std::vector<Value>> collected;
  RowCollectorConsumer collector(collected, t.task);
  ASSERT_TRUE(read_columns(t, tcols, 2, collector));
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[0][0].kind(), value::Kind::Str);
  // The collected list outlives the read, so a text in it must not borrow from the reader's
  // chunks.
  EXPECT_TRUE(collected[0][0].is_independent());
  EXPECT_TRUE(collected[1][0].is_absent());
}

TEST(ChunkRowConsumers, DistinctPassesNewKeyTuplesOnly) {
  TestTask t;
  std::vector<Value> keys;
  for (const char* k : {"a", "b", "a", "b", "c"}) keys.push_back(Value::string(k));
  auto cols = columns(std::move(keys), values({1, 2, 3, 4, 5}));
  DistinctState<ColumnExpr> state;
  state.keys.push_back(ColumnExpr{0});
  RecordingSink sink;
  DistinctConsumer<ColumnExpr, RecordingSink> consumer(state, t.task, sink);
  ASSERT_TRUE(read_columns(t, cols, 5, consumer));
  // Rows 2 and 3 repeat a and b and are dropped; rows 0, 1 and 4 pass whole, including the column
  // that is no key.
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"[a,Decimal]", "[b,Decimal]", "[c,Decimal]"}));
  EXPECT_TRUE(state.row_passed);
  EXPECT_EQ(state.seen.size(), 3u);
  EXPECT_TRUE(state.scratch.empty());
}

TEST(ChunkRowConsumers, DistinctKeysTellUndefinedApartFromValues) {
  // Keys (a, b): (1, undefined), (1, undefined), (1, 2): the second row is dropped.
  TestTask t;
  auto cols = columns(values({1, 1, 1}), values({-1, -1, 2}));
  DistinctState<ColumnExpr> state;
  // Both columns form the key, so an absent second part is compared like any other: two absent
  // parts are equal, and absent differs from 2.
  state.keys.push_back(ColumnExpr{0});
  state.keys.push_back(ColumnExpr{1});
  RecordingSink sink;
  DistinctConsumer<ColumnExpr, RecordingSink> consumer(state, t.task, sink);
  ASSERT_TRUE(read_columns(t, cols, 3, consumer));
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"[Decimal,-]", "[Decimal,Decimal]"}));
  EXPECT_EQ(state.seen.size(), 2u);
}

TEST(ChunkRowConsumers, AShortCircuitAnswersDecidedOnTheCallAfterTheDecidingValue) {
  ShortCircuitAccumulator any(ShortCircuitAccumulator::Operation::Any);
  EXPECT_FALSE(short_circuit_accumulate(any, Value::boolean(false)));
  // The answer tells whether the outcome was decided before this value. The first true decides Any
  // but still returns false; the next call returns true, so a reading loop goes one row past the
  // deciding one.
  EXPECT_FALSE(short_circuit_accumulate(any, Value::boolean(true)));
  EXPECT_TRUE(short_circuit_accumulate(any, Value::boolean(true)));
  EXPECT_EQ(any.outcome(), true);
}

TEST(ChunkRowConsumers, TransformEvaluatesIntoAReusedRow) {
  TestTask t;
  std::vector<Value> a, b;
  a.push_back(Value::string("x"));
  a.push_back(Value::string("y"));
  b.push_back(Value::string("p"));
  auto cols = columns(std::move(a), std::move(b));
  std::vector<ColumnExpr> outputs{ColumnExpr{1}, ColumnExpr{0}, ColumnExpr{0}};
  std::vector<Value> output_row;
  RecordingSink sink;
  TransformConsumer<ColumnExpr, RecordingSink> consumer(outputs, output_row, sink);
  ASSERT_TRUE(read_columns(t, cols, 2, consumer));
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"[p,x,x]", "[-,y,y]"}));
  // The reusable row is cleared after use, so no values of the rows read stay behind in it.
  EXPECT_TRUE(output_row.empty());
}

TEST(ChunkRowConsumers, ShortCircuitingAllAndAny) {
  struct Case {
    ShortCircuitAccumulator::Operation op;
    std::vector<int> bits;  // 1 true, 0 false, -1 absent
    // Evaluations until the read stops, which include the row after a deciding one.
    std::size_t rows_seen;
    std::optional<bool> outcome;
  };
  const Case cases[] = {
      {ShortCircuitAccumulator::Operation::Any, {0, -1, 1, 0, 1}, 4, true},
      {ShortCircuitAccumulator::Operation::Any, {0, 0}, 2, false},
      {ShortCircuitAccumulator::Operation::All, {1, 0, 1}, 3, false},
      {ShortCircuitAccumulator::Operation::All, {-1, -1}, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    TestTask t;
    std::vector<Value> col;
    for (int b : c.bits) col.push_back(b < 0 ? Value::absent() : Value::boolean(b == 1));
    auto cols = columns(std::move(col));
    ColumnExpr arg{0};
    ShortCircuitAccumulator acc(c.op);
    ShortCircuitAllAnyConsumer<ColumnExpr> consumer(arg, acc, t.task);
    ASSERT_TRUE(read_columns(t, cols, c.bits.size(), consumer));
    // For Any over {0, -1, 1, 0, 1}, row 2 decides, row 3 gets the decided answer and row 4 is not
    // read: 4 evaluations. All over {1, 0, 1} decides at row 1 and ends at row 2: 3. Any over {0,
    // 0} is not decided early and reads both.
    EXPECT_EQ(static_cast<std::size_t>(arg.evaluations), c.rows_seen);
    EXPECT_EQ(acc.outcome(), c.outcome);

    // The non-short-circuiting form reads every row and keeps the same outcome.
    TestTask t2;
    ColumnExpr arg2{0};
    ShortCircuitAccumulator acc2(c.op);
    EvaluateAccumulateConsumer<ColumnExpr, ShortCircuitAccumulator> all_rows(arg2, acc2, t2.task);
    ASSERT_TRUE(read_columns(t2, cols, c.bits.size(), all_rows));
    // The first Any case takes 5 evaluations here instead of 4, with the same outcome: values
    // after the deciding one do not change it.
    EXPECT_EQ(static_cast<std::size_t>(arg2.evaluations), c.bits.size());
    EXPECT_EQ(acc2.outcome(), c.outcome);
  }
}

struct Env {
  int calls = 0;
};

// Decided once it has seen `decide_after` rows.
struct CountingShortCircuit {
  int decide_after;
  int seen = 0;
  // Answers true on the deciding row itself, unlike short_circuit_accumulate, whose true comes one
  // call later. Counting goes on after the decision.
  bool update(const Env&, Row) { return ++seen >= decide_after; }
};

// The read stops only after a row before which every reduction was decided: one decided
// reduction does not end the others (a decided `first` beside an open `all`).
TEST(ChunkRowConsumers, SeveralShortCircuitingReductionsStopWhenEveryOneIsDecided) {
  struct Case {
    std::vector<int> decide_after;
    int seen;  // rows every reduction saw
  };
  const Case cases[] = {
      {{10, 3, 10}, 6},  // one decided early: the read goes to the end
      {{4, 2, 3}, 4},    // the last to decide ends the read at its row
      {{1, 1}, 1},
  };
  for (const Case& c : cases) {
    TestTask t;
    auto cols = columns(values({1, 2, 3, 4, 5, 6}));
    std::vector<std::unique_ptr<CountingShortCircuit>> reductions;
    for (int d : c.decide_after)
      reductions.push_back(std::make_unique<CountingShortCircuit>(CountingShortCircuit{d}));
    Env env;
    ShortCircuitReductionsConsumer<CountingShortCircuit, Env> consumer(reductions, env, t.task);
    auto result = read_columns(t, cols, 6, consumer);
    ASSERT_TRUE(result);
    // Reductions already decided are still updated while others are open, so all counts agree.
    // With {4, 2, 3} the second decides at the second row, the third at the third and the first at
    // the fourth, where the read ends with 4 for each.
    for (const auto& r : reductions) EXPECT_EQ(r->seen, c.seen) << c.decide_after[0];
  }
}

class SumOfColumn final : public value::BoxedReduction<Env> {
 public:
  // An absent value is handed to the sum like the others and adds nothing: 1, 2, absent, 3 give 6.
  void update(const Env&, Row row) override { sum_.add(row[0].view()); }
  Value result() override { return sum_.take_sum(); }
  std::unique_ptr<BoxedReduction<Env>> boxed_clone() const override {
    return std::make_unique<SumOfColumn>();
  }

 private:
  value::NumericSum sum_;
};

TEST(ChunkRowConsumers, ReductionsRowAccumulatorsAndTheRunningSum) {
  TestTask t;
  auto cols = columns(values({1, 2, -1, 3}));
  std::vector<std::unique_ptr<value::BoxedReduction<Env>>> reductions;
  reductions.push_back(std::make_unique<SumOfColumn>());
  reductions.push_back(std::make_unique<SumOfColumn>());
  Env env;
  ReductionsConsumer<Env> several(reductions, env, t.task);
  auto result = read_columns(t, cols, 4, several);
  ASSERT_TRUE(result);
  for (auto& r : reductions) EXPECT_EQ(r->result().as_decimal().to_string(), "6");

  struct RowsSeen {
    std::vector<std::string> rows;
    void add(const Env&, Row row) { rows.push_back(show_row(row)); }
  } acc;
  RowAccumulatorConsumer<RowsSeen, Env> rows(acc, env, t.task);
  ASSERT_TRUE(read_columns(t, cols, 4, rows));
  EXPECT_EQ(acc.rows.size(), 4u);
  EXPECT_EQ(acc.rows[2], "[-]");

  ColumnExpr arg{0};
  value::NumericSum sum;
  EvaluateAccumulateConsumer<ColumnExpr, value::NumericSum> adding(arg, sum, t.task);
  ASSERT_TRUE(read_columns(t, cols, 4, adding));
  EXPECT_EQ(sum.sum().as_decimal().to_string(), "6");
  // The absent row is left out of this count, whereas the row accumulator above saw all four rows.
  EXPECT_EQ(sum.count(), 3u);
}

TEST(ChunkRowConsumers, StageCallAnswersAsTheStage) {
  class EveryOther final : public BoxedChunkRowStage {
   public:
    Result<RowAnswer> consume_chunk_row(Row row) override {
      // Recorded before the failure test, so the failing third row is in the list as well.
      rows.push_back(show(row[0]));
      if (rows.size() == 3) return fail(Error::generic("stage failed"));
      return RowAnswer::Continue;
    }
    std::vector<std::string> rows;
  } stage;
  TestTask t;
  auto cols = columns(values({1, -1, 2, 3}));
  StageCallConsumer<BoxedChunkRowStage> consumer(stage);
  auto result = read_columns(t, cols, 4, consumer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stage failed");
  EXPECT_EQ(stage.rows, (std::vector<std::string>{"Decimal", "-", "Decimal"}));
}

TEST(ChunkRowConsumers, CheckingKindsFailWithTheTask) {
  TestTask t;
  t.runtime.token().cancel();
  auto cols = columns(values({1, 2}));
  ColumnExpr arg{0};
  value::CountAccumulator count;
  CountConsumer<ColumnExpr> consumer(arg, count, t.task);
  // The projection checks before the consumer, so give the consumer a fresh check of its own.
  auto direct = consumer.consume(std::span<const Value>(cols[0]).subspan(0, 1));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().root().category(), ErrorCategory::kCancelled);
  // The check comes before the accumulation, so a cancelled task leaves the count untouched.
  EXPECT_EQ(count.count, 0u);
}

}  // namespace
}  // namespace oskel::columns
