// Grouped columnar aggregation over real column spans: the group table's keys, the
// key-cardinality plan and its groups, the run-merge reductions, the emission into the consumer
// kinds (limits, labels, stops, short-circuiting, cancellation) and the aggregation entry (runs
// once, closed partitions, keys only, id ranges, failures and the quarantine, its spans).

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "oskel/columns/aggregate/columnar_aggregation.h"
#include "oskel/columns/aggregate/incremental_aggregation.h"
#include "oskel/columns/aggregate/key_cardinality_aggregation.h"
#include "oskel/columns/project/chunk_row_consumers.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/value/functions/reduction_accumulators.h"
#include "support/columnar_expressions.h"
#include "support/run_sources.h"
#include "support/span_partitions.h"

namespace oskel::columns {
namespace {

using testing::expression;
using testing::Record;
using testing::RowTexts;
using testing::StoreKernel;
using testing::TempDir;
using testing::TestTask;
using value::Value;
using Op = ColumnReductionOperation;

bytes::ColumnSpanHandle records_span(const TempDir& dir, const std::vector<std::string>& docs,
                                     const std::string& name = "span") {
  std::vector<Record> records;
  for (std::size_t i = 0; i < docs.size(); ++i) records.push_back({i, 10 + i, docs[i]});
  return testing::write_records(dir.file(name), records);
}

std::vector<Value> one_value(Value v) {
  std::vector<Value> out;
  out.push_back(std::move(v));
  return out;
}

ColumnReduction reduction(Op op, const char* argument) {
  return ColumnReduction{{expression(argument)}, op};
}

// The rows of an aggregation over the whole span (or the rows `condition` selects).
Result<std::vector<std::string>> aggregate(const bytes::ColumnSpanHandle& span,
                                           std::vector<const char*> keys,
                                           std::vector<ColumnReduction> reductions,
                                           const char* condition = nullptr) {
  TestTask t;
  ColumnSpanReadContext context(span);
  std::optional<expr::Expression> c;
  if (condition) c = expression(condition);
  RowMask mask = OSKEL_TRY(compute_restriction(t.task, context, std::move(c), IdBound::unbounded(),
                                               IdBound::unbounded()));
  std::vector<expr::Expression> k;
  for (const char* e : keys) k.push_back(expression(e));
  RowTexts rows;
  OSKEL_TRY(compute_aggregation(t.task, context, std::move(k), std::move(reductions), mask, rows));
  return rows.rows;
}

std::vector<std::string> rows_of(Result<std::vector<std::string>> r) {
  EXPECT_TRUE(r) << r.error().full_message();
  return r ? *r : std::vector<std::string>{};
}

// --- group table ------------------------------------------------------------------------------

TEST(ColumnGroupTable, KeysTellAbsentFromNullAndIgnoreTheValueForm) {
  ColumnGroupTable table;
  const std::vector<Value> absent = one_value(Value::absent());
  const std::vector<Value> null = one_value(Value::null());
  group_slots(table.entry(absent), 1)[0] = Value::decimal(value::Decimal::from_u64(1));
  EXPECT_TRUE(table.entry(null).vacant());
  group_slots(table.entry(null), 1)[0] = Value::decimal(value::Decimal::from_u64(2));
  EXPECT_EQ(table.size(), 2u);

  const std::string text = "a string longer than fifteen bytes";
  const std::vector<Value> owned = one_value(Value::string(text));
  const std::vector<Value> view = one_value(Value::str_view(text, false));
  EXPECT_EQ(ColumnGroupTable::hash_key(owned), ColumnGroupTable::hash_key(view));
  (void)group_slots(table.entry(owned), 1);
  ColumnGroupTable::Entry found = table.entry(view);
  ASSERT_FALSE(found.vacant());
  EXPECT_EQ(table.size(), 3u);

  // The empty key hashes to one constant in every table.
  ColumnGroupTable other;
  EXPECT_EQ(other.entry({}).hash(), table.entry({}).hash());
  EXPECT_EQ(other.entry({}).hash(), ColumnGroupTable::empty_key_hash());

  // Key order: absent first, then by value.
  std::vector<std::string> order;
  for (const auto& g : table.in_key_order()) order.push_back(testing::text_of_value(g.key[0]));
  EXPECT_EQ(order, (std::vector<std::string>{"<absent>", "null", "\"" + text + "\""}));
}

// --- key-cardinality pass ----------------------------------------------------------------------

std::vector<std::string> docs_with_keys() {
  // k has three values and is absent once; d has two values.
  return {R"({"k":"r","d":"x","n":1})", R"({"k":"g","d":"y","n":2})", R"({"k":"b","d":"x","n":3})",
          R"({"k":"r","d":"x","n":4})", R"({"d":"y","n":5})",         R"({"k":"g","d":"y","n":6})"};
}

TEST(KeyCardinalityAggregation, PlansFromCardinalities) {
  TempDir dir;
  std::vector<std::string> docs;
  for (int i = 0; i < 40; ++i)
    docs.push_back("{\"p\":\"p" + std::to_string(i % 4) + "\",\"q\":\"q" + std::to_string(i % 4) +
                   "\",\"o\":\"one\",\"d\":\"" + (i % 2 ? "x" : "y") +
                   "\",\"n\":" + std::to_string(i * 37) + "}");
  auto span = records_span(dir, docs);
  ColumnSpanReadContext context(span);
  auto card = [&](const char* name) {
    auto c = context.resolve_logical_column(ColumnPathBuf::user({name}));
    EXPECT_TRUE(c);
    return logical_column_cardinality(**c);
  };
  ASSERT_EQ(card("p"), std::optional<std::uint64_t>(4)) << "expected a dictionary column";
  ASSERT_EQ(card("o"), std::optional<std::uint64_t>(1));
  ASSERT_EQ(card("d"), std::optional<std::uint64_t>(2));
  EXPECT_EQ(card("missing"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(card("n"), std::nullopt);

  auto compile = [](std::vector<const char*> texts) {
    std::vector<CompiledColumnExpression> out;
    for (const char* t : texts) out.push_back(*compile_projection_expression(expression(t)));
    return out;
  };
  auto specs = [&](std::vector<std::pair<Op, const char*>> list) {
    std::vector<ReductionSpec> out;
    for (std::size_t i = 0; i < list.size(); ++i)
      out.push_back(*build_reduction_spec(reduction(list[i].first, list[i].second), i, context));
    return out;
  };
  const auto keys = compile({"p", "q", "o"});  // P = 5 * 5 * 2 = 50
  {
    const auto s = specs({{Op::Count, "d"}, {Op::Count, "n"}});
    auto plan = plan_cardinality_aggregation(context, keys, s);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->keys_with_cardinality.empty());
    EXPECT_TRUE(plan->mask_specs.empty());
    EXPECT_EQ(plan->incremental_specs.size(), 2u);
  }
  {
    const auto s = specs({{Op::Count, "d"}, {Op::Count, "o"}});
    auto plan = plan_cardinality_aggregation(context, keys, s);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->keys_with_cardinality.size(), 3u);
    EXPECT_EQ(plan->mask_specs.size(), 2u);
  }
  {
    // One key of cardinality 4 with count(d): P = 5, every spec passes.
    const auto one = compile({"p"});
    const auto s = specs({{Op::Count, "d"}, {Op::Count, "n"}});
    auto plan = plan_cardinality_aggregation(context, one, s);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->keys_with_cardinality.size(), 1u);
    EXPECT_EQ(plan->mask_specs.size() + plan->incremental_specs.size(), 2u);
  }
}

TEST(KeyCardinalityAggregation, GroupsPerValueAndTheLeftoverRows) {
  TempDir dir;
  auto span = records_span(dir, docs_with_keys());
  std::vector<ColumnReduction> r;
  r.push_back(reduction(Op::Count, "d"));
  EXPECT_EQ(rows_of(aggregate(span, {"k"}, std::move(r))),
            (std::vector<std::string>{"<absent> 1 ", "\"b\" 1 ", "\"g\" 2 ", "\"r\" 2 "}));
  // Two keys: only the combinations that have rows.
  std::vector<ColumnReduction> r2;
  r2.push_back(reduction(Op::Count, "d"));
  r2.push_back(reduction(Op::Sum, "n"));
  EXPECT_EQ(rows_of(aggregate(span, {"k", "d"}, std::move(r2))),
            (std::vector<std::string>{"<absent> \"y\" 1 5 ", "\"b\" \"x\" 1 3 ", "\"g\" \"y\" 2 8 ",
                                      "\"r\" \"x\" 2 5 "}));
  // A key over a missing column: one group of every row.
  std::vector<ColumnReduction> r3;
  r3.push_back(reduction(Op::Count, "k"));
  EXPECT_EQ(rows_of(aggregate(span, {"missing"}, std::move(r3))),
            (std::vector<std::string>{"<absent> 5 "}));
  // Under a condition.
  std::vector<ColumnReduction> r4;
  r4.push_back(reduction(Op::Count, "d"));
  EXPECT_EQ(rows_of(aggregate(span, {"k"}, std::move(r4), "n > 2")),
            (std::vector<std::string>{"<absent> 1 ", "\"b\" 1 ", "\"g\" 1 ", "\"r\" 1 "}));
}

// --- run-merge pass ----------------------------------------------------------------------------

TEST(IncrementalAggregation, MergesRunsByTheReductionsRules) {
  TempDir dir;
  auto span = records_span(
      dir, {R"({"g":1,"v":1.5})", R"({"g":1,"v":1.5})", R"({"g":1,"v":1.5})", R"({"g":1,"v":2})",
            R"({"g":2,"v":"5"})", R"({"g":2,"v":4})", R"({"g":3,"v":"word"})", R"({"g":3,"v":3})",
            R"({"g":4})", R"({"g":5,"v":3})", R"({"g":5,"v":2})"});
  auto run = [&](Op op) {
    std::vector<ColumnReduction> r;
    r.push_back(reduction(op, "v"));
    return rows_of(aggregate(span, {"g"}, std::move(r)));
  };
  EXPECT_EQ(run(Op::Count), (std::vector<std::string>{"1 4 ", "2 2 ", "3 2 ", "4 0 ", "5 2 "}));
  // Strings are skipped.
  EXPECT_EQ(run(Op::Sum),
            (std::vector<std::string>{"1 6.5 ", "2 4 ", "3 3 ", "4 <absent> ", "5 5 "}));
  EXPECT_EQ(run(Op::Min),
            (std::vector<std::string>{"1 1.5 ", "2 4 ", "3 3 ", "4 <absent> ", "5 2 "}));
  EXPECT_EQ(run(Op::Max),
            (std::vector<std::string>{"1 2 ", "2 \"5\" ", "3 \"word\" ", "4 <absent> ", "5 3 "}));
  EXPECT_EQ(run(Op::First),
            (std::vector<std::string>{"1 1.5 ", "2 \"5\" ", "3 \"word\" ", "4 <absent> ", "5 3 "}));
  EXPECT_EQ(run(Op::Last),
            (std::vector<std::string>{"1 2 ", "2 4 ", "3 3 ", "4 <absent> ", "5 2 "}));
  EXPECT_EQ(run(Op::AnyDefined),
            (std::vector<std::string>{"1 true ", "2 true ", "3 true ", "4 <absent> ", "5 true "}));
}

// Minimum and maximum order texts by their bytes, as the row path's reducers do: "B" before "a".
// Texts compare as a sort orders them (collated, then by their bytes), not by their bytes alone,
// where 'B' < 'a' and 'f' < 'é'.
TEST(IncrementalAggregation, MinAndMaxOrderTextsAsASortDoes) {
  TempDir dir;
  auto span = records_span(dir, {R"({"g":1,"s":"a"})", R"({"g":1,"s":"B"})", R"({"g":1,"s":"a"})",
                                 R"({"g":1,"s":"B"})", R"({"g":1,"s":"a"})", R"({"g":2,"s":"f"})",
                                 R"({"g":2,"s":"\u00e9"})", R"({"g":2,"s":"B"})"});
  std::vector<ColumnReduction> r;
  r.push_back(reduction(Op::Min, "s"));
  r.push_back(reduction(Op::Max, "s"));
  EXPECT_EQ(rows_of(aggregate(span, {"g"}, std::move(r))),
            (std::vector<std::string>{"1 \"a\" \"B\" ", "2 \"B\" \"f\" "}));
  std::vector<ColumnReduction> keyless;
  keyless.push_back(reduction(Op::Min, "s"));
  keyless.push_back(reduction(Op::Max, "s"));
  EXPECT_EQ(rows_of(aggregate(span, {}, std::move(keyless))),
            (std::vector<std::string>{"\"a\" \"f\" "}));
}

TEST(IncrementalAggregation, ANumberInTextFormSpoilsTheSum) {
  TempDir dir;
  auto span = records_span(dir, {R"({"g":1,"v":1})", R"({"g":1,"v":1e40})", R"({"g":2,"v":1})"});
  std::vector<ColumnReduction> r;
  r.push_back(reduction(Op::Sum, "v"));
  EXPECT_EQ(rows_of(aggregate(span, {"g"}, std::move(r))),
            (std::vector<std::string>{"1 <absent> ", "2 1 "}));
}

TEST(IncrementalAggregation, CreatesUnseenGroupsAndLeavesTheTableWithoutSpecs) {
  TempDir dir;
  auto span = records_span(dir, {R"({"g":1,"v":1})", R"({"g":2,"v":2})"});
  TestTask t;
  ColumnSpanReadContext context(span);
  std::vector<CompiledColumnExpression> keys;
  keys.push_back(*compile_projection_expression(expression("g")));
  ReductionSpec spec = *build_reduction_spec(reduction(Op::Sum, "v"), 1, context);
  ColumnGroupTable table;
  const std::vector<Value> one = one_value(Value::decimal(value::Decimal::from_u64(1)));
  group_slots(table.entry(one), 2)[0] = Value::string("kept");
  const RowMask mask = RowMask::all(2);
  ASSERT_TRUE(aggregate_incremental(t.task, context, keys, mask, 2, {}, table));
  EXPECT_EQ(table.size(), 1u);
  const ReductionSpec* specs[] = {&spec};
  ASSERT_TRUE(aggregate_incremental(t.task, context, keys, mask, 2, specs, table));
  std::vector<std::string> groups;
  for (const auto& g : table.in_key_order()) {
    std::string row;
    for (const Value& v : *g.values) row += testing::text_of_value(v) + " ";
    groups.push_back(row);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"\"kept\" 1 ", "<absent> 2 "}));
  // Cancelled: the pass ends with the cancellation.
  t.runtime.token().cancel();
  EXPECT_FALSE(aggregate_incremental(t.task, context, keys, mask, 2, specs, table));
}

// --- emission ----------------------------------------------------------------------------------

// A consumer that stops at a given row or fails there.
struct Scripted {
  std::vector<std::string> rows;
  std::optional<std::size_t> stop_at, fail_at;
  Result<RowAnswer> consume(std::span<const Value> row) {
    if (fail_at && rows.size() == *fail_at) return fail(Error::generic("consumer failed"));
    std::string out;
    for (const Value& v : row) out += testing::text_of_value(v) + " ";
    rows.push_back(out);
    return stop_at && rows.size() == *stop_at + 1 ? RowAnswer::Stop : RowAnswer::Continue;
  }
};

ColumnGroupTable numbered_groups(int n) {
  ColumnGroupTable table;
  for (int i = 0; i < n; ++i) {
    const std::vector<Value> key = one_value(Value::decimal(value::Decimal::from_u64(i)));
    group_slots(table.entry(key), 1)[0] = Value::decimal(value::Decimal::from_u64(i * 10));
  }
  return table;
}

struct VectorSink final : value::RowSink {
  std::vector<std::string> rows;
  Result<RowAnswer> push_row(std::span<const Value> row) override {
    std::string out;
    for (const Value& v : row) out += testing::text_of_value(v) + " ";
    rows.push_back(out);
    return RowAnswer::Continue;
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&&) override { return RowAnswer::Continue; }
};

TEST(GroupEmission, GroupsBecomeRowsInKeyOrderUntilStopOrError) {
  TestTask t;
  ColumnGroupTable empty;
  Scripted none;
  ASSERT_TRUE(emit_aggregated_groups(empty, t.task, 1, 1, none));
  EXPECT_TRUE(none.rows.empty());

  ColumnGroupTable table = numbered_groups(5);
  Scripted all;
  ASSERT_TRUE(emit_aggregated_groups(table, t.task, 1, 1, all));
  EXPECT_EQ(all.rows, (std::vector<std::string>{"0 0 ", "1 10 ", "2 20 ", "3 30 ", "4 40 "}));
  // The values were moved out; the keys stay.
  EXPECT_EQ(table.size(), 5u);

  ColumnGroupTable again = numbered_groups(5);
  Scripted first_only;
  first_only.stop_at = 0;
  ASSERT_TRUE(emit_aggregated_groups(again, t.task, 1, 1, first_only));
  EXPECT_EQ(first_only.rows.size(), 1u);

  ColumnGroupTable failing = numbered_groups(5);
  Scripted fails;
  fails.fail_at = 2;
  auto failed = emit_aggregated_groups(failing, t.task, 1, 1, fails);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "consumer failed");
  EXPECT_EQ(fails.rows.size(), 2u);

  // Cancelled during the walk: the groups before stay emitted.
  ColumnGroupTable walked = numbered_groups(5);
  struct Cancelling {
    TestTask* t;
    int rows = 0;
    Result<RowAnswer> consume(std::span<const Value>) {
      if (++rows == 2) t->runtime.token().cancel();
      return RowAnswer::Continue;
    }
  } cancelling{&t};
  ASSERT_FALSE(emit_aggregated_groups(walked, t.task, 1, 1, cancelling));
  EXPECT_EQ(cancelling.rows, 2);
}

TEST(GroupEmission, LimitedAndLabelledSinksStopAtTheirLimit) {
  TestTask t;
  VectorSink sink;
  std::uint64_t count = 0;
  const std::uint64_t limit = 2;
  ColumnGroupTable table = numbered_groups(4);
  RowLimitConsumer<VectorSink> limited(limit, count, t.task, sink);
  ASSERT_TRUE(emit_aggregated_groups(table, t.task, 1, 1, limited));
  EXPECT_EQ(sink.rows, (std::vector<std::string>{"0 0 ", "1 10 "}));
  EXPECT_EQ(count, 2u);

  // A shared count already at its limit: stop on the first group, nothing passed.
  VectorSink labelled_sink;
  RowAnswer cell = RowAnswer::Continue;
  bool stopped = false;
  ColumnGroupTable more = numbered_groups(3);
  LabelledLimitedSinkConsumer<VectorSink> full("name", count, limit, labelled_sink, cell, stopped);
  ASSERT_TRUE(emit_aggregated_groups(more, t.task, 1, 1, full));
  EXPECT_TRUE(labelled_sink.rows.empty());
  EXPECT_EQ(cell, RowAnswer::Stop);
  EXPECT_TRUE(stopped);

  std::uint64_t fresh = 0;
  const std::uint64_t three = 3;
  RowAnswer cell2 = RowAnswer::Continue;
  bool stopped2 = false;
  ColumnGroupTable labelled_groups = numbered_groups(5);
  LabelledLimitedSinkConsumer<VectorSink> labelled("a label longer than fifteen", fresh, three,
                                                   labelled_sink, cell2, stopped2);
  ASSERT_TRUE(emit_aggregated_groups(labelled_groups, t.task, 1, 1, labelled));
  EXPECT_EQ(labelled_sink.rows,
            (std::vector<std::string>{"\"a label longer than fifteen\" 0 0 ",
                                      "\"a label longer than fifteen\" 1 10 ",
                                      "\"a label longer than fifteen\" 2 20 "}));
  EXPECT_TRUE(stopped2);
}

// The short-circuiting consumers see one group past the deciding one.
TEST(GroupEmission, ShortCircuitingConsumersStopOneGroupAfterTheDecision) {
  TestTask t;
  struct SlotExpr {
    std::size_t slot;
    Value evaluate(std::span<const Value> row) const {
      return row[slot].is_present() ? row[slot].clone() : Value::absent();
    }
  };
  const SlotExpr value_slot{1};
  ColumnGroupTable table = numbered_groups(5);
  value::FirstAccumulator first;
  struct Counting {
    ShortCircuitFirstConsumer<SlotExpr> inner;
    int offered = 0;
    Result<RowAnswer> consume(std::span<const Value> row) {
      ++offered;
      return inner.consume(row);
    }
  } counting{ShortCircuitFirstConsumer<SlotExpr>(value_slot, first, t.task)};
  ASSERT_TRUE(emit_aggregated_groups(table, t.task, 1, 1, counting));
  EXPECT_EQ(counting.offered, 2);
  EXPECT_EQ(testing::text_of_value(first.finish()), "0");

  // The reduction list stops only once every reduction is decided.
  struct Decides {
    int decide_after;
    int seen = 0;
    bool update(const int&, std::span<const Value>) { return seen++ >= decide_after; }
  };
  std::vector<std::unique_ptr<Decides>> reductions;
  reductions.push_back(std::make_unique<Decides>(Decides{0}));
  reductions.push_back(std::make_unique<Decides>(Decides{2}));
  const int handle = 0;
  ColumnGroupTable list_table = numbered_groups(6);
  ShortCircuitReductionsConsumer<Decides, int> every(reductions, handle, t.task);
  ASSERT_TRUE(emit_aggregated_groups(list_table, t.task, 1, 1, every));
  EXPECT_EQ(reductions[0]->seen, 3);
  EXPECT_EQ(reductions[1]->seen, 3);
  // A deciding group that is the last one: walked to the end.
  value::FirstAccumulator late;
  ColumnGroupTable one = numbered_groups(1);
  ShortCircuitFirstConsumer<SlotExpr> last_decides(value_slot, late, t.task);
  ASSERT_TRUE(emit_aggregated_groups(one, t.task, 1, 1, last_decides));
  EXPECT_TRUE(late.decided());
}

// Group rows fed to the percentile's weighted value counts: weights past 2^64 - 1 make the
// counts overflowed (the percentile absent), not wrapped.
TEST(GroupEmission, PercentileCountsOverGroupRowsSaturate) {
  TempDir dir;
  auto span = records_span(dir, {R"({"v":1,"w":9223372036854775808})",
                                 R"({"v":2,"w":9223372036854775808})", R"({"v":3,"w":1})"});
  TestTask t;
  ColumnSpanReadContext context(span);
  struct Counts {
    value::PercentileAccumulator acc;
    void add(const int&, std::span<const Value> row) { acc.add(row[0], row[1]); }
  } counts;
  const int handle = 0;
  RowAccumulatorConsumer<Counts, int> consumer(counts, handle, t.task);
  std::vector<expr::Expression> keys;
  keys.push_back(expression("v"));
  std::vector<ColumnReduction> r;
  r.push_back(reduction(Op::Sum, "w"));
  ASSERT_TRUE(compute_aggregation(t.task, context, std::move(keys), std::move(r), RowMask::all(3),
                                  consumer));
  EXPECT_TRUE(counts.acc.overflowed());
  EXPECT_TRUE(counts.acc.finish(Value::decimal(value::Decimal::from_u64(50))).is_absent());
}

// --- the entry ---------------------------------------------------------------------------------

TEST(ColumnarAggregation, KeylessAggregationsAnswerOneRow) {
  TempDir dir;
  auto span = records_span(dir, {R"({"a":1,"b":"x"})", R"({"a":2})", R"({"b":"y"})"});
  std::vector<ColumnReduction> r;
  r.push_back(reduction(Op::Count, "a"));
  r.push_back(reduction(Op::Sum, "a"));
  r.push_back(reduction(Op::Count, "1"));
  r.push_back(reduction(Op::Min, "b"));
  EXPECT_EQ(rows_of(aggregate(span, {}, std::move(r))), (std::vector<std::string>{"2 3 3 \"x\" "}));
  std::vector<ColumnReduction> none_selected;
  none_selected.push_back(reduction(Op::Count, "a"));
  none_selected.push_back(reduction(Op::Sum, "a"));
  none_selected.push_back(reduction(Op::Last, "b"));
  EXPECT_EQ(rows_of(aggregate(span, {}, std::move(none_selected), "a = 7")),
            (std::vector<std::string>{"0 <absent> <absent> "}));
  // No key and no reduction: one empty row.
  auto empty = aggregate(span, {}, {});
  EXPECT_EQ(rows_of(std::move(empty)), (std::vector<std::string>{""}));
  // Keys without reductions: the groups only.
  EXPECT_EQ(rows_of(aggregate(span, {"b"}, {})),
            (std::vector<std::string>{"<absent> ", "\"x\" ", "\"y\" "}));
  EXPECT_EQ(rows_of(aggregate(span, {"a"}, {})),
            (std::vector<std::string>{"<absent> ", "1 ", "2 "}));
}

TEST(ColumnarAggregation, KeyErrorsComeBeforeTheReductions) {
  TempDir dir;
  auto span = records_span(dir, {R"({"a":1})"});
  std::vector<ColumnReduction> r;
  r.push_back(reduction(Op::Count, "col(1)"));
  auto out = aggregate(span, {"col(0)"}, std::move(r));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().full_message().find("col(N)"), std::string::npos)
      << out.error().full_message();
}

TEST(ColumnarAggregation, TheStageRunsOnceWithinTheQueryRange) {
  TempDir dir;
  StoreKernel store;
  // ids (10, 0) .. (14, 4)
  auto span = records_span(
      dir, {R"({"k":"a"})", R"({"k":"a"})", R"({"k":"b"})", R"({"k":"b"})", R"({"k":"c"})"});
  auto p = testing::partition_of(span, &store, make_u128(10, 0), make_u128(14, 4) + 1,
                                 make_u128(11, 1), make_u128(14, 4));
  TestTask t;
  ColumnAggregationStage stage;
  stage.task = &t.task;
  stage.partition = p.get();
  stage.key.push_back(expression("k"));
  stage.reductions.push_back(reduction(Op::Count, "k"));
  RowTexts rows;
  auto first = aggregate_over_column_span(stage, rows);
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"\"a\" 1 ", "\"b\" 2 "}));
  auto second = aggregate_over_column_span(stage, rows);
  ASSERT_TRUE(second);
  EXPECT_EQ(rows.rows.size(), 2u);

  // A failing first step: an `Eval` error, no quarantine report for a healthy span, and a second
  // step that answers finished without rows.
  ColumnAggregationStage failing;
  failing.task = &t.task;
  failing.partition = p.get();
  failing.reductions.push_back(reduction(Op::Count, "k"));
  RowTexts failing_rows;
  failing_rows.fail_at = 0;
  auto failed = aggregate_over_column_span(failing, failing_rows);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error evaluating the next record to read");
  EXPECT_FALSE(store.live_set->column_span_failures(p->file()));
  failing_rows.fail_at.reset();
  auto after = aggregate_over_column_span(failing, failing_rows);
  ASSERT_TRUE(after);
  EXPECT_TRUE(failing_rows.rows.empty());

  // A closed partition: finished, no rows.
  ASSERT_TRUE(p->close());
  ColumnAggregationStage closed;
  closed.task = &t.task;
  closed.partition = p.get();
  closed.reductions.push_back(reduction(Op::Count, "k"));
  RowTexts closed_rows;
  auto answered = aggregate_over_column_span(closed, closed_rows);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(*answered);
  EXPECT_TRUE(closed_rows.rows.empty());
}

TEST(ColumnarAggregation, ACorruptSpanIsQuarantinedAndAnswersEval) {
  TempDir dir;
  StoreKernel store;
  std::vector<std::string> docs;
  for (int i = 0; i < 20000; ++i)
    docs.push_back(R"({"t":"text-number-)" + std::to_string(i * 7919) + R"(-of-a-long-column"})");
  std::uint64_t at = 0;
  {
    auto written = records_span(dir, docs);
    auto d = testing::descriptor_of(written, ColumnPathBuf::user({"t"}));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->direct()) << "expected a direct text column";
    at = d->direct()->text.offset + d->direct()->text.len - 100;
  }
  {
    std::fstream f(dir.file("span"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put('\x7f');
  }
  auto span = bytes::ColumnSpanHandle::open(dir.file("span"));
  ASSERT_TRUE(span);
  auto p = testing::partition_of(*span, &store, 0, kU128Max, 0, kU128Max);
  TestTask t;
  ColumnAggregationStage stage;
  stage.task = &t.task;
  stage.partition = p.get();
  stage.key.push_back(expression("t"));
  stage.reductions.push_back(reduction(Op::Count, "t"));
  RowTexts rows;
  auto out = aggregate_over_column_span(stage, rows);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "error evaluating the next record to read");
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_EQ(store.live_set->column_span_failures(p->file()), std::optional<std::uint8_t>(1));
}

// Every byte of a span flipped, and the span cut short: each aggregation answers rows or an error
// value, never a crash.
TEST(ColumnarAggregation, CorruptAndTruncatedSpansGiveErrorValues) {
  TempDir dir;
  std::vector<std::string> docs;
  for (int i = 0; i < 60; ++i)
    docs.push_back("{\"k\":\"k" + std::to_string(i % 3) + "\",\"n\":" + std::to_string(i * 13) +
                   ",\"t\":\"text " + std::to_string(i * 7919) + "\",\"c\":\"same\"}");
  auto written = records_span(dir, docs, "good");
  const std::string good = dir.file("good").string();
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), 100u);
  auto run_all = [&](const bytes::ColumnSpanHandle& span, std::size_t& errors) {
    const std::vector<std::vector<const char*>> keys = {{}, {"k"}, {"n"}, {"k", "c"}};
    for (const auto& k : keys) {
      std::vector<ColumnReduction> r;
      r.push_back(reduction(Op::Count, "t"));
      r.push_back(reduction(Op::Sum, "n"));
      r.push_back(reduction(Op::Max, "k"));
      r.push_back(reduction(Op::Last, "t"));
      if (!aggregate(span, k, std::move(r))) ++errors;
    }
  };
  std::size_t errors = 0, opened = 0;
  const std::size_t step = std::max<std::size_t>(1, bytes.size() / 400);
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    std::string bad = bytes;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    const auto path = dir.file("bad");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bad.data(), static_cast<std::streamsize>(bad.size()));
    }
    auto span = bytes::ColumnSpanHandle::open(path);
    if (!span) continue;
    ++opened;
    run_all(*span, errors);
  }
  for (std::size_t len = 0; len < bytes.size(); len += step * 3) {
    const auto path = dir.file("cut");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(len));
    }
    auto span = bytes::ColumnSpanHandle::open(path);
    if (!span) continue;
    run_all(*span, errors);
  }
  EXPECT_GT(opened, 0u);
  EXPECT_GT(errors, 0u);
}

TEST(ColumnarAggregation, SeveralSpansGroupByAKey) {
  TempDir dir;
  auto first = records_span(dir, {R"({"k":"a","x":1})", R"({"k":"b","x":2})"}, "one");
  auto second = records_span(dir, {R"({"k":"a","x":3})", R"({"k":"c"})"}, "two");
  std::vector<std::string> rows;
  for (const auto* span : {&first, &second}) {
    std::vector<ColumnReduction> r;
    r.push_back(reduction(Op::Count, "1"));
    r.push_back(reduction(Op::Sum, "x"));
    for (const std::string& row : rows_of(aggregate(*span, {"k"}, std::move(r))))
      rows.push_back(row);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"\"a\" 1 1 ", "\"b\" 1 2 ", "\"a\" 1 3 ",
                                            "\"c\" 1 <absent> "}));
}

TEST(ColumnarAggregation, SpansReachTheBoundAnalyzer) {
  TempDir dir;
  auto span = records_span(dir, {R"({"k":"a","x":1})", R"({"k":"b","x":2})"});
  auto buffer = std::make_shared<runtime::LocalAnalyzerBuffer>();
  runtime::analyzer_buffer::set(buffer);
  std::vector<ColumnReduction> r;
  r.push_back(reduction(Op::Sum, "x"));
  ASSERT_TRUE(aggregate(span, {"k"}, std::move(r)));
  runtime::analyzer_buffer::clear();
  std::vector<std::string> messages;
  for (const runtime::CapturedEvent& e : buffer->take_all())
    if (e.is_span()) messages.push_back(e.rendered_message());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "compute aggregation [sum(x)] over [k]"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "aggregate incremental"), messages.end());
}

}  // namespace
}  // namespace oskel::columns
