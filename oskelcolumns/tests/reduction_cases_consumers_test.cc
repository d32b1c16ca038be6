// The reduction case table shared with the accumulators, through the chunk consumers that
// reduce: each consumer of a kind, fed the case's rows as the chunk reader feeds them (one row
// per call, no further call after a stop), finishes with the table's value.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "oskel/columns/project/chunk_row_consumers.h"
#include "oskel/testing/reduction_cases.h"
#include "support/run_sources.h"

namespace oskel::columns {
namespace {

using oskel::testing::reduction_cell;
using oskel::testing::reduction_show;

// The single column of a row.
struct FirstColumn {
  Value evaluate(Row row) const { return row.empty() ? Value::absent() : row[0].view(); }
};

struct Fed {
  std::optional<std::size_t> stopped_at;  // the row whose call answered stop
};

// Feeds one row per input to `consume` until it answers stop.
Fed feed(const std::vector<std::string_view>& inputs,
         const std::function<Result<RowAnswer>(Row)>& consume) {
  Fed fed;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Value row[] = {reduction_cell(inputs[i])};
    auto answer = consume(row);
    EXPECT_TRUE(answer) << answer.error().full_message();
    if (!answer || *answer == RowAnswer::Stop) {
      fed.stopped_at = i;
      break;
    }
  }
  return fed;
}

// The finished value of `Acc` fed through the generic evaluate-and-accumulate consumer.
template <class Acc>
std::string through_evaluate_accumulate(Acc acc, const std::vector<std::string_view>& inputs) {
  testing::TestTask t;
  FirstColumn column;
  EvaluateAccumulateConsumer<FirstColumn, Acc> consumer(column, acc, t.task);
  const Fed fed = feed(inputs, [&](Row r) { return consumer.consume(r); });
  EXPECT_FALSE(fed.stopped_at.has_value());  // it never stops the read
  return reduction_show(acc.finish());
}

// The kind's own consumer, when it has one; `stopped_at` gets where it stopped the read.
std::optional<std::string> through_own_consumer(std::string_view kind,
                                                const std::vector<std::string_view>& inputs,
                                                std::optional<std::size_t>& stopped_at) {
  testing::TestTask t;
  FirstColumn column;
  if (kind == "count") {
    value::CountAccumulator acc;
    CountConsumer<FirstColumn> c(column, acc, t.task);
    stopped_at = feed(inputs, [&](Row r) { return c.consume(r); }).stopped_at;
    return reduction_show(acc.finish());
  }
  if (kind == "last") {
    value::LastAccumulator acc;
    LastConsumer<FirstColumn> c(column, acc, t.task);
    stopped_at = feed(inputs, [&](Row r) { return c.consume(r); }).stopped_at;
    return reduction_show(acc.finish());
  }
  if (kind == "all" || kind == "any") {
    ShortCircuitAccumulator acc(kind == "all" ? ShortCircuitAccumulator::Operation::All
                                              : ShortCircuitAccumulator::Operation::Any);
    ShortCircuitAllAnyConsumer<FirstColumn> c(column, acc, t.task);
    stopped_at = feed(inputs, [&](Row r) { return c.consume(r); }).stopped_at;
    return reduction_show(acc.finish());
  }
  return std::nullopt;
}

// The rows a consumer that stops once decided reads: up to the row after the deciding one.
std::optional<std::size_t> expected_stop(std::string_view kind,
                                         const std::vector<std::string_view>& inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Value v = reduction_cell(inputs[i]);
    const bool decides = kind == "first" ? v.is_present()
                         : kind == "all" ? v.is_bool() && !v.as_bool()
                         : kind == "any" ? v.is_bool() && v.as_bool()
                                         : false;
    if (decides) return i + 1 < inputs.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
  }
  return std::nullopt;
}

TEST(ReductionCasesThroughChunkConsumers, EveryKindGivesTheTableValue) {
  for (const oskel::testing::ReductionCase& c : oskel::testing::reduction_cases()) {
    const std::string_view k = c.kind;
    SCOPED_TRACE(std::string(c.kind) + " over " + oskel::testing::reduction_inputs(c));
    std::string generic;
    if (k == "count") generic = through_evaluate_accumulate(value::CountAccumulator{}, c.inputs);
    if (k == "count_distinct")
      generic = through_evaluate_accumulate(value::CountDistinctAccumulator{}, c.inputs);
    if (k == "kiv_count_distinct")
      generic = through_evaluate_accumulate(value::KivCountDistinctAccumulator{}, c.inputs);
    if (k == "sum") generic = through_evaluate_accumulate(value::SumAccumulator{}, c.inputs);
    if (k == "mean") generic = through_evaluate_accumulate(value::MeanAccumulator{}, c.inputs);
    if (k == "min")
      generic = through_evaluate_accumulate(value::MinMaxAccumulator::min(), c.inputs);
    if (k == "max")
      generic = through_evaluate_accumulate(value::MinMaxAccumulator::max(), c.inputs);
    if (k == "last") generic = through_evaluate_accumulate(value::LastAccumulator{}, c.inputs);
    if (k == "first") generic = through_evaluate_accumulate(value::FirstAccumulator{}, c.inputs);
    if (k == "all") {
      generic = through_evaluate_accumulate(
          ShortCircuitAccumulator(ShortCircuitAccumulator::Operation::All), c.inputs);
    }
    if (k == "any") {
      generic = through_evaluate_accumulate(
          ShortCircuitAccumulator(ShortCircuitAccumulator::Operation::Any), c.inputs);
    }
    EXPECT_EQ(generic, c.expected) << "evaluate-accumulate";

    std::optional<std::size_t> stopped_at;
    if (auto own = through_own_consumer(k, c.inputs, stopped_at)) {
      EXPECT_EQ(*own, c.expected) << "own consumer";
      if (k == "all" || k == "any") {
        EXPECT_EQ(stopped_at, expected_stop(k, c.inputs)) << "own consumer's stop";
      } else {
        EXPECT_FALSE(stopped_at.has_value()) << "own consumer's stop";
      }
    }

    if (k == "first") {
      testing::TestTask t;
      FirstColumn column;
      // The plain consumer reads every row; the short-circuiting one stops at the row after the
      // first present value (for absent, 5, 7: on 7).
      value::FirstAccumulator plain;
      FirstConsumer<FirstColumn> reading(column, plain, t.task);
      EXPECT_FALSE(feed(c.inputs, [&](Row r) { return reading.consume(r); }).stopped_at);
      EXPECT_EQ(reduction_show(plain.finish()), c.expected) << "first consumer";
      value::FirstAccumulator decided;
      ShortCircuitFirstConsumer<FirstColumn> stopping(column, decided, t.task);
      const Fed fed = feed(c.inputs, [&](Row r) { return stopping.consume(r); });
      EXPECT_EQ(reduction_show(decided.finish()), c.expected) << "short-circuiting first";
      EXPECT_EQ(fed.stopped_at, expected_stop(k, c.inputs)) << "short-circuiting first's stop";
    }
  }
}

}  // namespace
}  // namespace oskel::columns
