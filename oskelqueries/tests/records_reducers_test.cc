// The weighted value counts stage, the group emitter of a grouping's flush, and the reducer
// composed into a record source.

#include <gtest/gtest.h>

#include <deque>

#include "oskel/queries/records/group_emitter.h"
#include "oskel/queries/records/record_pipeline.h"
#include "oskel/queries/records/record_reducer.h"
#include "oskel/queries/records/weighted_value_counts.h"
#include "records_support.h"

namespace oskel::queries {
namespace {

using testing::block_expr;
using testing::CollectSink;
using testing::json;
using testing::show;
using testing::TaskFixture;
using value::RowAnswer;
using value::StreamStep;

// The bare word absent is not JSON, so it can stand for the missing value without a clash: a JSON
// string of that word would carry its own quotes.
Value cell(std::string_view text) { return text == "absent" ? Value::absent() : json(text); }

Projection columns(std::initializer_list<const char*> texts) {
  std::vector<expr::CompiledExpression> cols;
  for (const char* t : texts) cols.push_back(block_expr(t));
  return Projection(std::move(cols));
}

// One accumulator takes the cases in turn, so their order matters. The total goes 2, 5, 7, stays
// at 7 through the zero weight and the rejected rows, and the weight 2^64 - 1 then pushes it past
// the range. The last case shows that a valid weight is no longer taken after that.
TEST(WeightedValueCounts, WholeWeightsAddToNumericallyEqualValues) {
  TaskFixture f;
  RecordTask task = f.task();
  WeightedValueCounts counts(block_expr("col(0)"), block_expr("col(1)"));
  RowStage<ToAccumulator> stage{columns({"col(0)", "col(1)"}), ToAccumulator{&counts}};
  struct Case {
    const char* value;
    const char* weight;
    bool counted;
  };
  const Case cases[] = {
      {"1", "2", true},
      {"1.0", "3", true},    // the same key as 1
      {"2.5", "2.0", true},  // a whole weight with a scale
      {"2", "0", true},
      {"\"x\"", "1", false},
      {"null", "1", false},
      {"absent", "1", false},
      {"3", "1.5", false},
      {"3", "-1", false},
      {"3", "\"1\"", false},
      {"3", "absent", false},
      {"3", "18446744073709551616", false},  // 2^64
      {"3", "18446744073709551615", true},
      {"3", "1", false},  // the total is already past 2^64 - 1
  };
  for (const Case& c : cases) {
    // A rejected row must leave both numbers as they were. The keys are compared too, since an
    // entry made with count 0 would not show in the total.
    const std::uint64_t before = counts.total();
    const std::size_t keys = counts.counts().size();
    const Value row[] = {cell(c.value), cell(c.weight)};
    auto r = stage(task, row);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, RowAnswer::Continue);
    if (!c.counted) {
      EXPECT_EQ(counts.total(), before) << c.value << " " << c.weight;
      EXPECT_EQ(counts.counts().size(), keys) << c.value << " " << c.weight;
    }
  }
  std::vector<std::string> seen;
  for (const auto& [v, n] : counts.counts())
    seen.push_back(v.to_string() + ":" + std::to_string(n));
  // The listing is in value order: 2.5 went in before 2 but comes after it. Key 1 holds 2 + 3, a
  // zero weight still makes a key, and the overflowing weight leaves key 3 with 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:5", "2:0", "2.5:2", "3:0"}));
  // 7 + (2^64 - 1) does not wrap: the state is overflowed and its percentile absent.
  EXPECT_TRUE(counts.overflowed());
  EXPECT_TRUE(
      counts.accumulator().finish(Value::decimal(value::Decimal::from_u64(50))).is_absent());
}

// A hand-made group: its count, and the boxed column that reads it.
struct Group {
  std::uint64_t rows = 0;
};
class RowsColumn final : public GroupColumnEvaluator<Group> {
 public:
  Value evaluate(const EvaluationEnvironment&, Group& g) override {
    return Value::decimal(value::Decimal::from_u64(g.rows));
  }
};

// Only push_row fails here, so an emitter that returns this error must have pushed its row as
// plain values.
class FailingSink final : public value::RowSink {
 public:
  Result<RowAnswer> push_row(std::span<const Value>) override {
    return fail(Error::generic("sink failed"));
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&&) override { return RowAnswer::Continue; }
};

TEST(GroupEmitter, KeyThenColumnsAndTheStopGoesToTheFlag) {
  TaskFixture f;
  RecordTask task = f.task();
  CollectSink sink;
  sink.stop_after = 2;
  bool stop = false;
  // The emitter holds the flag and the sink by pointer, so both must outlive it, and the test can
  // swap the sink later without building a new emitter.
  ToGroupEmitter<Group> emitter{{}, &stop, &sink, {}, {}};
  emitter.columns.push_back(std::make_unique<RowsColumn>());
  emitter.columns.push_back(std::make_unique<RowsColumn>());
  Group a{3}, b{5};
  const Value key_a[] = {json("\"a\""), Value::absent()};
  const Value key_b[] = {json("\"b\""), json("1")};
  auto r1 = emitter(task, a, key_a);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(*r1, RowAnswer::Continue);
  EXPECT_FALSE(stop);
  auto r2 = emitter(task, b, key_b);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2, RowAnswer::Continue);  // the sink's stop does not stop the flush
  EXPECT_TRUE(stop);
  // An absent key value keeps its place in the row, shown as undefined. The group's 3 rows then
  // appear once for each of the two columns.
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"[\"a\",undefined,3,3]", "[\"b\",1,5,5]"}));
  EXPECT_TRUE(emitter.values.empty());
  EXPECT_TRUE(emitter.scratch.empty());

  FailingSink failing;
  emitter.sink = &failing;
  // Cleared because the second group set it; the check below can then show that a failed push
  // reports only through the result.
  stop = false;
  auto r3 = emitter(task, a, key_a);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().message(), "sink failed");
  EXPECT_FALSE(stop);
  EXPECT_TRUE(emitter.values.empty());
}

// An id-only record source: ids 1..n; a read of `fail_at` fails.
struct IdSource {
  std::uint64_t n = 0;
  std::uint64_t next = 0;
  // Compared with the number of ids already given out, so the value 2 lets ids 1 and 2 through and
  // fails the third read.
  std::optional<std::uint64_t> fail_at;
  // The source is moved into the stream, so the count of closes sits with the test. The pointer
  // must not be null, as close writes through it.
  int* closes;
  Result<std::optional<u128>> next_id() {
    if (next >= n) return std::optional<u128>();
    if (fail_at && *fail_at == next) return fail(Error::generic("read failed"));
    return std::optional<u128>(u128(++next));
  }
  Result<void> close() {
    ++*closes;
    return {};
  }
};

// The row is [id, absent]; the projection passes both on.
const RecordLayout kIdLayout{2, 0, std::nullopt};

// The finish functions below walk back through this nesting: the id step gives its stage, and the
// stage its downstream with the accumulator.
template <class Downstream>
using IdStep = IdRecordStep<RowStage<Downstream>>;

template <class Downstream, class Finish>
auto reducer(IdSource source, Downstream downstream, Finish finish,
             runtime::RuntimeExecutionContext& rt) {
  // The context is on the heap so that the plain pointer in record_task stays valid when its owner
  // moves into the stream. The pointer has to be taken before that move.
  auto task = std::make_unique<runtime::TaskExecutionContext>(rt, runtime::TaskDescriptor{});
  RecordTask record_task{task.get(), std::nullopt};
  IdStep<Downstream> step(
      std::nullopt, kIdLayout,
      RowStage<Downstream>{columns({"col(0)", "col(1)"}), std::move(downstream)}, record_task,
      std::nullopt);
  return RecordReducerStream<IdSource, IdStep<Downstream>, Finish>(
      std::move(task), std::move(source), std::move(step), std::move(finish));
}

TEST(RecordReducerStream, OneRowOnceThenFinished) {
  runtime::RuntimeExecutionContext rt = runtime::RuntimeExecutionContext::standalone();
  int closes = 0;
  auto count = reducer(
      IdSource{4, 0, std::nullopt, &closes}, ToCount{block_expr("col(0)")},
      [](IdStep<ToCount>& s) {
        return Value::decimal(value::Decimal::from_u64(s.stage().downstream.acc.count));
      },
      rt);
  CollectSink sink;
  // One step reads the whole source, counts ids 1 to 4, pushes the row and closes the source.
  auto first = count.run_step(sink);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, StreamStep::Finished);
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"[4]"}));
  EXPECT_EQ(closes, 1);
  // Called again: finished without touching the sink.
  ASSERT_TRUE(count.run_step(sink).has_value());
  ASSERT_TRUE(count.run_to_completion(sink).has_value());
  EXPECT_EQ(sink.rows.size(), 1u);
  EXPECT_EQ(closes, 1);
}

TEST(RecordReducerStream, AShortCircuitEndsTheFeedAndAnAbsentResultStaysAbsent) {
  runtime::RuntimeExecutionContext rt = runtime::RuntimeExecutionContext::standalone();
  int closes = 0;
  IdSource source{10, 0, std::nullopt, &closes};
  // Id 1 is held and a later row makes ToFirst answer Stop, which ends the feed. That stop is no
  // failure: the held value is still emitted.
  auto first = reducer(
      source, ToFirst{block_expr("col(0)"), true},
      [](IdStep<ToFirst>& s) { return std::move(s.stage().downstream.acc.held); }, rt);
  CollectSink sink;
  ASSERT_TRUE(first.run_to_completion(sink).has_value());
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"[1]"}));

  // `first` of an argument that is never present, over no stop: the whole source, then absent.
  auto none = reducer(
      IdSource{3, 0, std::nullopt, &closes}, ToFirst{block_expr("col(1)"), true},
      [](IdStep<ToFirst>& s) { return std::move(s.stage().downstream.acc.held); }, rt);
  CollectSink sink2;
  ASSERT_TRUE(none.run_to_completion(sink2).has_value());
  // An absent result still gives a row, with one absent column, and not an empty output.
  EXPECT_EQ(sink2.rows, (std::vector<std::string>{"[undefined]"}));
  // Both streams share the counter and add one each, so the source is closed after an early stop
  // as well as after its natural end.
  EXPECT_EQ(closes, 2);
}

TEST(RecordReducerStream, AReadFailureIsReturnedOnceAndEmitsNothing) {
  runtime::RuntimeExecutionContext rt = runtime::RuntimeExecutionContext::standalone();
  int closes = 0;
  // Ids 1 and 2 are counted before the third read fails; that partial count of 2 must not reach
  // the sink.
  auto count = reducer(
      IdSource{4, 0, 2, &closes}, ToCount{block_expr("col(0)")},
      [](IdStep<ToCount>& s) {
        return Value::decimal(value::Decimal::from_u64(s.stage().downstream.acc.count));
      },
      rt);
  CollectSink sink;
  auto r = count.run_step(sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read failed");
  EXPECT_EQ(closes, 1);
  // The error is handed out once. A caller that drops it sees Finished next, which differs from
  // success only by the missing row.
  auto again = count.run_step(sink);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, StreamStep::Finished);
  EXPECT_TRUE(sink.rows.empty());
}

}  // namespace
}  // namespace oskel::queries
