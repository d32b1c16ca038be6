// Restriction and projection over real column spans written from records: the partition's range
// check, close and quarantine; restriction results and their costs; logical-column reductions,
// restrictions and distinct values; encoded reduction support; and the projection step.

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <string>
#include <vector>

#include "oskel/runtime/diagnostics.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/columns/encodings/encoded_operations.h"
#include "oskel/columns/project/columnar_projection.h"
#include "oskel/columns/restrict/cost.h"
#include "oskel/columns/restrict/processing.h"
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
using Op = ReductionOperation;

// Document i becomes row i with sequence i and timestamp 10 + i. A second span in the same
// directory needs a name of its own, since the default would reuse the first one's file.
bytes::ColumnSpanHandle records_span(const TempDir& dir, const std::vector<std::string>& docs,
                                     const std::string& name = "span") {
  std::vector<Record> records;
  for (std::size_t i = 0; i < docs.size(); ++i) records.push_back({i, 10 + i, docs[i]});
  return testing::write_records(dir.file(name), records);
}

// The id of a row made by records_span: row 1 is id_of(11, 1).
u128 id_of(std::uint64_t ts, std::uint64_t seq) { return make_u128(ts, seq); }

// Computes the mask with a fresh task and read context per call. A null condition leaves the
// filter out, and with the default bounds nothing is restricted at all.
Result<RowMask> restrict_span(const bytes::ColumnSpanHandle& span, const char* condition,
                              IdBound start = IdBound::unbounded(),
                              IdBound end = IdBound::unbounded()) {
  TestTask t;
  ColumnSpanReadContext context(span);
  std::optional<expr::Expression> c;
  if (condition) c = expression(condition);
  return compute_restriction(t.task, context, std::move(c), start, end);
}

std::vector<MaskRun> runs_of(const Result<RowMask>& m) {
  // A failed restriction is reported here and then yields an empty list instead of being
  // dereferenced. A caller that expects an empty list still fails through this check.
  EXPECT_TRUE(m) << m.error().full_message();
  return m ? m->runs() : std::vector<MaskRun>{};
}

// A span whose statistics state another row count than its columns hold is refused before any
// mask is sized by it: a claim of 2^44 rows would otherwise build a bin set of every one.
TEST(ColumnSpanRowSource, ARowCountTheColumnsDoNotHoldIsRefused) {
  TempDir dir;
  const std::vector<std::string> docs = {R"({"a":1})", R"({"a":2,"b":"x"})", R"({"a":3})"};
  // Far too many, one too many and one too few are refused; 3 is the true count and serves as the
  // control that the hand-built span is otherwise readable.
  for (const std::uint64_t claimed : {std::uint64_t{1} << 44, std::uint64_t{4}, std::uint64_t{2},
                                      std::uint64_t{3}}) {
    SCOPED_TRACE(claimed);
    RecordColumnsBuilder builder;
    std::vector<Record> records;
    for (std::size_t i = 0; i < docs.size(); ++i) records.push_back({i, 10 + i, docs[i]});
    ASSERT_TRUE(testing::add_records(builder, records));
    auto columns = std::move(builder).finish();
    ASSERT_TRUE(columns);
    const std::filesystem::path target = dir.file("claims" + std::to_string(claimed));
    auto b = testing::begin_span(target);
    PresenceDedupTable dedup;
    while (auto column = columns->next())
      ASSERT_TRUE(b.write_columns(column->first, column->second.column(), dedup));
    // The row count is written separately from the columns, which is what lets it disagree with
    // the three rows they hold.
    ASSERT_TRUE(b.write_marker_column(bytes::ColumnPath::system("statistics"), claimed, 0));
    bytes::ColumnSpanHandle span = testing::finish_span(std::move(b), target);
    // The cast gives the null entry the type const char*; a braced list in a range-for must deduce
    // one element type.
    for (const char* condition : {static_cast<const char*>(nullptr), "a > 1", "b = 'x'"}) {
      auto mask = restrict_span(span, condition);
      if (claimed == docs.size()) {
        ASSERT_TRUE(mask) << mask.error().full_message();
        EXPECT_EQ(mask->row_count(), docs.size());
        continue;
      }
      // The refusal does not depend on a condition: it also comes when there is nothing to filter
      // and the mask would simply cover the claimed rows.
      ASSERT_FALSE(mask) << (condition ? condition : "none");
      EXPECT_NE(mask.error().full_message().find("expected " + std::to_string(claimed) +
                                                 " `timestamp(id())` values but found 3"),
                std::string::npos)
          << mask.error().full_message();
    }
  }
  // A span of one row keeps its timestamp as a single value, and is read as before.
  auto one = records_span(dir, {R"({"a":1})"}, "one");
  auto mask = restrict_span(one, "a = 1");
  ASSERT_TRUE(mask) << mask.error().full_message();
  EXPECT_EQ(mask->count(), 1u);
}

TEST(ColumnSpanRowSource, RangeCheckDecidesTheIdBounds) {
  TempDir dir;
  auto span = records_span(dir, {R"({"a":1})"});
  // The first pair of numbers is the span's range and the second the query's. Equal ranges count
  // as inside, and then no id has to be checked, so the bounds are open.
  auto inside = testing::partition_of(span, nullptr, 5, 9, 5, 9);
  EXPECT_TRUE(inside->span_range_within_query());
  EXPECT_EQ(inside->restriction_bounds().first, IdBound::unbounded());
  // The span reaches one past the query's end, so its rows have to be filtered by id. The bounds
  // are the query's range, with the start included and the end excluded.
  auto beyond = testing::partition_of(span, nullptr, 5, 10, 5, 9);
  EXPECT_FALSE(beyond->span_range_within_query());
  EXPECT_EQ(beyond->restriction_bounds().first, IdBound::included(5));
  EXPECT_EQ(beyond->restriction_bounds().second, IdBound::excluded(9));
  auto below = testing::partition_of(span, nullptr, 4, 8, 5, 9);
  EXPECT_FALSE(below->span_range_within_query());
}

TEST(ColumnSpanRowSource, ClosesOnceAndReadsNothingOnceClosed) {
  TempDir dir;
  StoreKernel store;
  auto span = records_span(dir, {R"({"a":1})", R"({"a":2})"});
  auto p = testing::partition_of(span, &store, 0, kU128Max, 0, kU128Max);
  EXPECT_TRUE(p->reader() != nullptr);
  // Closing completes the read transaction. That is why the second close is an error value, and
  // why the reader is gone afterwards.
  ASSERT_TRUE(p->close());
  EXPECT_TRUE(p->transaction()->completed());
  auto again = p->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the read transaction is already complete");
  EXPECT_EQ(p->reader(), nullptr);

  TestTask t;
  int visited = 0;
  auto inspected = p->inspect_columns(
      t.task, [&](const ColumnPathBuf&, bytes::ColumnSpanReader&) -> Result<bool> {
        ++visited;
        return true;
      });
  ASSERT_TRUE(inspected);
  // A closed partition is not a failure for its readers: inspection and projection succeed with
  // NotRead, and the visitor is never called.
  EXPECT_EQ(*inspected, ReadOutcome::NotRead);
  EXPECT_EQ(visited, 0);
  RowTexts rows;
  bool projected = false;
  const std::vector<expr::Expression> projection = {expression("a")};
  auto outcome = project_partition(t.task, *p, std::nullopt, projection, rows);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ReadOutcome::NotRead);
  // The projection step returns no outcome of its own; it succeeds, and the empty row list shows
  // that it read nothing.
  EXPECT_TRUE(project_over_column_span(t.task, *p, std::nullopt, projection, projected, rows));
  EXPECT_TRUE(rows.rows.empty());
  // Dropping an open partition closes it.
  auto open = testing::partition_of(span, &store, 0, kU128Max, 0, kU128Max);
  open.reset();
}

TEST(ColumnSpanRowSource, ColumnsAreVisitedInIndexOrderUntilStopped) {
  TempDir dir;
  auto span = records_span(dir, {R"({"a":1,"b":"x"})"});
  auto p = testing::partition_of(span, nullptr, 0, kU128Max, 0, kU128Max);
  TestTask t;
  std::vector<std::string> seen;
  auto all = p->inspect_columns(t.task, [&](const ColumnPathBuf& path, bytes::ColumnSpanReader&) {
    seen.push_back(path.display());
    // The visitor's answer steers the walk: true goes on to the next column, false ends it with
    // Stopped.
    return Result<bool>(true);
  });
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, ReadOutcome::NotStopped);
  // The three system columns come before the user columns, and both groups are in name order.
  EXPECT_EQ(seen, (std::vector<std::string>{"sequence", "statistics", "timestamp", "a", "b"}));
  auto stopped = p->inspect_columns(
      t.task, [&](const ColumnPathBuf&, bytes::ColumnSpanReader&) { return Result<bool>(false); });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, ReadOutcome::Stopped);
  // A cancelled task ends the visit with `Eval` around the cancellation, and no quarantine.
  StoreKernel store;
  auto q = testing::partition_of(span, &store, 0, kU128Max, 0, kU128Max);
  // The visits above use the same task, so it is cancelled only after they are done.
  t.runtime.token().cancel();
  auto cancelled = q->inspect_columns(
      t.task, [&](const ColumnPathBuf&, bytes::ColumnSpanReader&) { return Result<bool>(true); });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "error evaluating the next record to read");
  // No entry exists for the file, so a cancelled read is not counted against the span.
  EXPECT_FALSE(store.live_set->column_span_failures(q->file()));
}

TEST(ColumnSpanRowSource, CorruptSpansReachTheQuarantine) {
  TempDir dir;
  StoreKernel store;
  auto span = records_span(dir, {R"({"a":1})"});
  auto p = testing::partition_of(span, &store, 0, kU128Max, 0, kU128Max);
  auto& metric = bytes::StoreMetrics::get().column_span_quarantine;
  // The metric belongs to a process-wide object, so other tests may have raised it already. Only
  // the difference is compared.
  const std::uint64_t before = metric.get();
  // 300 failures are more than the one-byte count kept per file can hold. That count stays at 255
  // and does not wrap to 300 - 256 = 44, while the metric counts them all.
  for (int i = 0; i < 300; ++i) {
    Error e = p->read_failure(bytes::ColumnSpanCorruption::invalid_index_offset().to_error());
    EXPECT_EQ(e.message(), "error evaluating the next record to read");
  }
  EXPECT_EQ(metric.get() - before, 300u);
  EXPECT_EQ(store.live_set->column_span_failures(p->file()), std::optional<std::uint8_t>(255));
  // Failures of other kinds leave the quarantine alone.
  (void)p->read_failure(Error::generic("not a corruption"));
  EXPECT_EQ(metric.get() - before, 300u);
}

TEST(ColumnSpanRestriction, MasksFromConditionsAndRanges) {
  TempDir dir;
  auto span = records_span(dir, {R"({"a":1,"s":"x"})", R"({"a":5,"s":"Ab"})", R"({"s":"y"})",
                                 R"({"a":5})", R"({"a":"5"})"});
  // Without condition or bounds the mask is the All kind, which still carries the row count taken
  // from the span.
  auto none = restrict_span(span, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind(), RowMask::Kind::All);
  EXPECT_EQ(none->row_count(), 5u);
  // Runs are pairs of first row and length. Row 4 holds the string "5" and does not equal the
  // number.
  EXPECT_EQ(runs_of(restrict_span(span, "a = 5")), (std::vector<MaskRun>{{1, 1}, {3, 1}}));
  // Rows 1 and 3 match on a and row 2 on s; being adjacent, they come out as one run.
  EXPECT_EQ(runs_of(restrict_span(span, "a = 5 or s = 'y'")), (std::vector<MaskRun>{{1, 3}}));
  // The negation also selects row 2, which has no a, and row 4, where a is a string.
  EXPECT_EQ(runs_of(restrict_span(span, "not (a = 5)")),
            (std::vector<MaskRun>{{0, 1}, {2, 1}, {4, 1}}));
  EXPECT_EQ(runs_of(restrict_span(span, "eq_ci(s, 'AB')")), (std::vector<MaskRun>{{1, 1}}));
  EXPECT_EQ(runs_of(restrict_span(span, "typeof(a) = 'string'")), (std::vector<MaskRun>{{4, 1}}));
  EXPECT_EQ(runs_of(restrict_span(span, "missing = 1")), std::vector<MaskRun>{});
  // The constant part 1 = 2 makes the whole condition false, and the result is the Empty kind and
  // not a bin set with no rows in it.
  auto folded = restrict_span(span, "a = 5 and 1 = 2");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->kind(), RowMask::Kind::Empty);
  auto truth = restrict_span(span, "1 = 1");
  ASSERT_TRUE(truth);
  EXPECT_EQ(truth->kind(), RowMask::Kind::All);
  // Rows hold timestamps 10.. and sequences 0..: ids (10, 0), (11, 1), ...
  EXPECT_EQ(runs_of(restrict_span(span, nullptr, IdBound::included(id_of(11, 1)),
                                  IdBound::excluded(id_of(13, 3)))),
            (std::vector<MaskRun>{{1, 2}}));
  // The condition alone selects rows 1 and 3. The excluded start drops row 1, so the bounds and
  // the condition are intersected.
  EXPECT_EQ(
      runs_of(restrict_span(span, "a = 5", IdBound::excluded(id_of(11, 1)), IdBound::unbounded())),
      (std::vector<MaskRun>{{3, 1}}));
  auto refused = restrict_span(span, "col(0) = 1");
  ASSERT_FALSE(refused);
}

// A restriction reports one engine span, captured by an analyzer buffer bound to the thread,
// with the condition as a property; a failed one carries the error.
TEST(ColumnSpanRestriction, RestrictionsReportTheirSpanToTheBoundAnalyzer) {
  TempDir dir;
  auto span = records_span(dir, {R"({"a":1})", R"({"a":5})"});
  auto buffer = std::make_shared<runtime::LocalAnalyzerBuffer>();
  // The buffer is bound to the current thread, so it is unbound again before the checks and
  // captures nothing beyond the two restrictions.
  runtime::analyzer_buffer::set(buffer);
  ASSERT_TRUE(restrict_span(span, "a = 5"));
  ASSERT_FALSE(restrict_span(span, "col(0) = 1"));
  runtime::analyzer_buffer::clear();
  std::vector<std::string> messages;
  std::size_t failed = 0;
  for (const runtime::CapturedEvent& e : buffer->take_all()) {
    if (!e.is_span()) continue;
    messages.push_back(e.rendered_message());
    if (e.property("err") != nullptr) ++failed;
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) {
                           // Looks for the compared number anywhere in the message and leaves open
                           // how the condition is rendered.
                           return m.starts_with("compute restriction on ") &&
                                  m.find("5") != std::string::npos;
                         }),
            messages.end());
  // The refused condition col(0) = 1 is the one that has to leave an err property.
  EXPECT_GE(failed, 1u);
}

TEST(ColumnSpanRestriction, SpansWithoutStatisticsFail) {
  TempDir dir;
  auto b = testing::begin_span(dir.file("bare"));
  // The span has a marker column, but under another name. The statistics column is needed even
  // without a condition, because the mask takes its size from it.
  ASSERT_TRUE(b.write_marker_column(ColumnPathBuf::system("marker"), 0, 0));
  auto span = testing::finish_span(std::move(b), dir.file("bare"));
  auto r = restrict_span(span, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing supplemental column `statistics`");
}

TEST(ColumnSpanRestriction, ChoicesGoCheapestFirstAndTiesInTreeOrder) {
  // Builds a leaf with its costs already set: the cost of the fallback and, for each restriction,
  // its bytes and whether it is exact. next_choice can then be tested without a span.
  auto leaf = [](std::uint64_t cost, std::vector<std::pair<std::uint64_t, bool>> restrictions) {
    GroupItem item;
    item.leaf.state = {CostState<std::optional<std::uint64_t>>::Kind::Costed, cost};
    for (auto [bytes, exact] : restrictions) {
      CostedRestriction r{{ColumnPathBuf::user({"x"}), Restriction::presence(), exact},
                          {CostState<Costing>::Kind::Costed, Costing::data(bytes)}};
      item.leaf.restrictions.push_back(std::move(r));
    }
    return item;
  };
  ProcessingNode g;
  g.kind = ProcessingNode::Kind::Group;
  g.mask = RowMask::all(4);
  // Each item offers something at cost 20, and the fallbacks at 50 and 30 lose to that. Only the
  // tie rule is left to decide.
  g.items.push_back(leaf(50, {{20, false}}));
  g.items.push_back(leaf(20, {}));
  g.items.push_back(leaf(30, {{20, true}}));
  // Equal cost: the exact restriction (rank 0), then the fallback, then the inexact one.
  EXPECT_EQ(next_choice(g), (ProcessingChoice{20, 0, ProcessingChoice::Kind::Restriction}));
  // The items are removed from the back, the winner first each time, so the next candidate in the
  // tie order comes to the front.
  g.items.erase(g.items.begin() + 2);
  EXPECT_EQ(next_choice(g), (ProcessingChoice{20, 0, ProcessingChoice::Kind::Fallback}));
  g.items.erase(g.items.begin() + 1);
  EXPECT_EQ(next_choice(g), (ProcessingChoice{20, 2, ProcessingChoice::Kind::Restriction}));
}

TEST(RestrictionCost, CostsFromDescriptorsAlone) {
  TempDir dir;
  auto span = records_span(
      dir, {R"({"n":5,"s":"a","t":"x","m":{"p":1}})", R"({"n":6,"s":"b"})", R"({"n":7,"s":"a"})"});
  ColumnSpanReadContext context(span);
  auto column = [&](std::vector<std::string> p) {
    return *context.resolve_logical_column(ColumnPathBuf::user(std::move(p)));
  };
  const auto n = column({"n"});
  ASSERT_TRUE(n->single());
  const NumericDescriptor* nd = n->single()->descriptor.numeric();
  ASSERT_TRUE(nd);
  // All three rows have n, so there is no presence stream, and the length of the value stream is
  // the whole cost expected below.
  ASSERT_FALSE(nd->presence);
  EXPECT_EQ(cost_logical_restriction(
                *n, Restriction::comparison(expr::Operator::Equal,
                                            value::Value::decimal(Decimal::from_u64(5)))),
            Costing::data(nd->values.len));
  const std::vector<ColumnPathBuf> one = {ColumnPathBuf::user({"n"})};
  EXPECT_EQ(*fallback_cost(context, one), nd->values.len);
  // A column of numbers cannot equal a string, which its descriptor already tells, so no stream
  // has to be read.
  EXPECT_EQ(cost_logical_restriction(
                *n, Restriction::comparison(expr::Operator::Equal, value::Value::string("x"))),
            Costing::constant_time());
  // The smallest n is 5, so the stored minimum already rules out values below 0.
  EXPECT_EQ(cost_logical_restriction(
                *n, Restriction::range(expr::Operator::LessThan, value::Value::decimal(Decimal()))),
            Costing::constant_time());
  EXPECT_EQ(cost_logical_restriction(*column({"missing"}), Restriction::presence()),
            Costing::constant_time());
  const auto s = column({"s"});
  ASSERT_TRUE(s->single());
  const ColumnDescriptor& sd = s->single()->descriptor;
  // Which encoding the builder picks for s is not asserted; the dictionary costs are checked only
  // if it picked that one.
  if (sd.dictionary()) {
    EXPECT_EQ(cost_logical_restriction(
                  *s, Restriction::comparison(expr::Operator::LessThan, value::Value::string("a"),
                                              CaseSensitivity::Insensitive)),
              Costing::unsupported());
    // The case-sensitive comparison is supported at the cost of the column's data, unlike the
    // case-insensitive one above.
    EXPECT_EQ(cost_logical_restriction(
                  *s, Restriction::comparison(expr::Operator::LessThan, value::Value::string("a"))),
              Costing::data(size_bytes(sd)));
    EXPECT_EQ(cost_logical_restriction(
                  *s, Restriction::range(expr::Operator::Equal, value::Value::string("a"))),
              Costing::unsupported());
    EXPECT_EQ(cost_logical_restriction(*s, Restriction::type(JsonValueTypes{4})),
              Costing::unsupported());
  }
  EXPECT_EQ(cost_logical_restriction(*column({"m"}), Restriction::comparison(expr::Operator::Equal,
                                                                             value::Value::null())),
            Costing::unsupported());
  // An expression that reads no columns costs nothing.
  EXPECT_EQ(*fallback_cost(context, std::vector<ColumnPathBuf>{}), 0u);
}

TEST(LogicalColumnReductions, MissingAndMergedColumns) {
  TempDir dir;
  // p: primary values u and v on four rows, a secondary p.a.b on three more.
  auto span = records_span(dir, {R"({"p":"u"})", R"({"p":"v"})", R"({"p":"u"})", R"({"p":"v"})",
                                 R"({"p":{"a":{"b":"w"}}})", R"({"p":{"a":{"b":"w"}}})",
                                 R"({"p":{"a":{"b":"w"}}})", R"({"q":{"x":1,"y":2}})"});
  ColumnSpanReadContext context(span);
  // Rows 0 to 3 have a text in p, rows 4 to 6 an object, and row 7 only q. Eight rows in total, of
  // which p covers seven.
  const RowMask all = RowMask::all(8);
  auto column = [&](std::vector<std::string> p) {
    return *context.resolve_logical_column(ColumnPathBuf::user(std::move(p)));
  };
  auto reduce = [&](const SharedLogicalColumn& c, Op op) {
    return reduce_encoded_column(all, op, *c, span);
  };
  const auto missing = column({"none"});
  // The results differ by operation: a count over a missing column is 0, a sum has no value, and a
  // mean is refused as unsupported.
  EXPECT_EQ(testing::text_of_value(*reduce(missing, Op::Count)->value), "0");
  EXPECT_FALSE(reduce(missing, Op::Sum)->has_value());
  auto mean = reduce(missing, Op::Mean);
  ASSERT_FALSE(mean);
  EXPECT_EQ(mean.error().message(), "unsupported reduction operation for logical-missing");

  const auto p = column({"p"});
  ASSERT_TRUE(p->merged());
  // The four texts and the three nested values never share a row, so their counts add up to 7.
  EXPECT_EQ(testing::text_of_value(*reduce(p, Op::Count)->value), "7");
  EXPECT_TRUE(reduce(p, Op::AnyDefined)->has_value());
  auto min = reduce(p, Op::Min);
  ASSERT_FALSE(min);
  EXPECT_EQ(min.error().message(), "unsupported reduction operation for logical-merged");
  const auto q = column({"q"});
  ASSERT_TRUE(q->merged());
  // Row 7 has both q.x and q.y. Adding the counts of the two nested columns would give 2 for a
  // single row, and the count is refused.
  EXPECT_FALSE(reduce(q, Op::Count));
  EXPECT_FALSE(reduce(q, Op::Sum)->has_value());

  RowMask present = all;
  ASSERT_TRUE(restrict_encoded_column(*p, Restriction::presence(), span, present));
  EXPECT_EQ(present.runs(), (std::vector<MaskRun>{{0, 7}}));
  RowMask objects = all;
  // 32 is the object bit. It selects the rows where p exists through its nested column, 4 to 6.
  ASSERT_TRUE(restrict_encoded_column(*p, Restriction::type(JsonValueTypes{32}), span, objects));
  EXPECT_EQ(objects.runs(), (std::vector<MaskRun>{{4, 3}}));
  RowMask compared = all;
  auto refused = restrict_encoded_column(
      *p, Restriction::comparison(expr::Operator::Equal, value::Value::null()), span, compared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported comparison restriction");
  RowMask gone = all;
  // The same comparison that the merged column refuses is answered for a missing one: no row
  // matches.
  ASSERT_TRUE(restrict_encoded_column(
      *missing, Restriction::comparison(expr::Operator::Equal, value::Value::null()), span, gone));
  EXPECT_EQ(gone.kind(), RowMask::Kind::Empty);

  ColumnSpanDimensions dims(span);
  auto dimension = dims.resolve_logical_column(ColumnPathBuf::user({"p"}));
  ASSERT_TRUE(dimension) << dimension.error().full_message();
  ASSERT_TRUE(*dimension);
  auto distinct = (*dimension)->dictionary_distinct(all);
  ASSERT_TRUE(distinct) << distinct.error().full_message();
  std::vector<std::string> values;
  while (auto v = (*distinct)->next()) values.push_back(testing::text_of_value(*v));
  // The two texts may come in either order, so only the first two entries are sorted, and the
  // object has to be last. The minimum keeps the range valid if fewer values came back. The object
  // appears once although three rows hold it.
  std::sort(values.begin(), values.begin() + std::min<std::size_t>(2, values.size()));
  EXPECT_EQ(values, (std::vector<std::string>{"\"u\"", "\"v\"", R"({"a":{"b":"w"}})"}));
}

TEST(EncodedReductionSupport, ByEncodingAndLogicalShape) {
  TempDir dir;
  auto span = records_span(dir, {R"({"n":1,"s":"a","m":{"x":1}})", R"({"n":2,"s":"b","m":2})"});
  ColumnSpanReadContext context(span);
  auto column = [&](std::vector<std::string> p) {
    return *context.resolve_logical_column(ColumnPathBuf::user(std::move(p)));
  };
  const auto missing = column({"none"});
  // These are the operations a missing column can answer without reading. The second list has to
  // be refused, so both sides of the rule are fixed.
  for (Op op : {Op::Count, Op::Sum, Op::Min, Op::Max, Op::Last, Op::First, Op::AnyDefined})
    EXPECT_TRUE(supports_encoded_reduction(*missing, op));
  for (Op op : {Op::CountDistinct, Op::Mean, Op::Percentile, Op::All, Op::Any})
    EXPECT_FALSE(supports_encoded_reduction(*missing, op));
  const auto n = column({"n"});
  EXPECT_TRUE(supports_encoded_reduction(*n, Op::AnyDefined));
  EXPECT_FALSE(supports_encoded_reduction(*n, Op::First));
  EXPECT_FALSE(supports_encoded_reduction(*n, Op::Mean));
  const auto m = column({"m"});
  // m is an object in the first row and a number in the second, which gives it a column of its own
  // next to the nested x.
  ASSERT_TRUE(m->merged());
  EXPECT_TRUE(supports_encoded_reduction(*m, Op::AnyDefined));
  EXPECT_FALSE(supports_encoded_reduction(*m, Op::Min));
  EXPECT_FALSE(supports_encoded_reduction(*m, Op::First));
}

TEST(ColumnarProjection, SelectedRowsWithAValueAreHandedOn) {
  TempDir dir;
  auto span =
      records_span(dir, {R"({"a":1,"b":"x"})", R"({"b":"y"})", R"({"a":3})", R"({"a":4,"b":"z"})"});
  auto p = testing::partition_of(span, nullptr, 0, kU128Max, 0, kU128Max);
  TestTask t;
  auto project = [&](const char* condition, std::vector<const char*> exprs) {
    std::vector<expr::Expression> projection;
    for (const char* e : exprs) projection.push_back(expression(e));
    std::optional<expr::Expression> c;
    if (condition) c = expression(condition);
    RowTexts rows;
    auto out = project_partition(t.task, *p, c, projection, rows);
    EXPECT_TRUE(out) << out.error().full_message();
    return rows.rows;
  };
  // Row 1 has no a, so with a as the only expression the row has no value and is left out.
  EXPECT_EQ(project(nullptr, {"a"}), (std::vector<std::string>{"1 ", "3 ", "4 "}));
  // The constant gives each row a value, so row 1 is handed on now, with a marked as absent.
  EXPECT_EQ(project(nullptr, {"a", "'k'"}),
            (std::vector<std::string>{"1 \"k\" ", "<absent> \"k\" ", "3 \"k\" ", "4 \"k\" "}));
  // Rows 2 and 3 pass the condition. Row 2 lacks b but has a + 1 = 4, and one value is enough.
  EXPECT_EQ(project("a > 2", {"b", "a + 1"}),
            (std::vector<std::string>{"<absent> 4 ", "\"z\" 5 "}));
  EXPECT_EQ(project("a = 99", {"a"}), std::vector<std::string>{});
  EXPECT_EQ(project(nullptr, {"timestamp(id())", "sequence(id())"}).size(), 4u);
  // A failing expression hands on nothing, even after good ones.
  std::vector<expr::Expression> bad;
  bad.push_back(expression("a"));
  // References to inbound columns are refused in a projection. The valid expression before it must
  // not have produced rows by then.
  bad.push_back(expression("col(1)"));
  RowTexts none;
  auto failed = project_partition(t.task, *p, std::nullopt, bad, none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().root().message(), "inbound `col(N)` expressions are not allowed");
  EXPECT_TRUE(none.rows.empty());
  // The step runs once, also after a failure.
  bool projected = false;
  // The flag is set although the projection fails, so the next call with a good expression
  // succeeds without reading anything.
  EXPECT_FALSE(project_over_column_span(t.task, *p, std::nullopt, bad, projected, none));
  const std::vector<expr::Expression> good = {expression("a")};
  auto second = project_over_column_span(t.task, *p, std::nullopt, good, projected, none);
  ASSERT_TRUE(second);
  EXPECT_TRUE(none.rows.empty());
}

TEST(ColumnarProjection, ACorruptStreamEndsTheProjectionAfterItsRows) {
  TempDir dir;
  StoreKernel store;
  std::vector<std::string> docs;
  // Multiplying the index gives each row a different text, and the long distinct texts lead to the
  // direct encoding asserted below, whose text stream is damaged.
  for (int i = 0; i < 20000; ++i)
    docs.push_back(R"({"t":"text-number-)" + std::to_string(i * 7919) + R"(-of-a-long-column"})");
  std::uint64_t at = 0;
  {
    // The inner scope releases the span before its file is changed, and only the position survives
    // it.
    auto written = records_span(dir, docs);
    auto d = testing::descriptor_of(written, ColumnPathBuf::user({"t"}));
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->direct()) << "expected a direct text column";
    // A position 100 bytes before the end of the text stream lets many rows decode before the
    // damage is met.
    at = d->direct()->text.offset + d->direct()->text.len - 100;
  }
  {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(dir.file("span"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put('\x7f');
  }
  // Opening still succeeds, so the damage is first noticed while the values are being read.
  auto span = bytes::ColumnSpanHandle::open(dir.file("span"));
  ASSERT_TRUE(span);
  auto p = testing::partition_of(*span, &store, 0, kU128Max, 0, kU128Max);
  TestTask t;
  RowTexts rows;
  const std::vector<expr::Expression> projection = {expression("t")};
  auto out = project_partition(t.task, *p, std::nullopt, projection, rows);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "error evaluating the next record to read");
  // Rows handed on before the error stay with the sink, but not all 20000 arrive.
  EXPECT_GT(rows.rows.size(), 0u);
  EXPECT_LT(rows.rows.size(), docs.size());
  // The failed projection is recorded once for the file, not once per affected row.
  EXPECT_EQ(store.live_set->column_span_failures(p->file()), std::optional<std::uint8_t>(1));
}

}  // namespace
}  // namespace oskel::columns

namespace oskel::columns {
namespace {

// A descriptor with invented stream positions. The cost and support checks look only at lengths
// and shapes, so nothing has to be stored there. The first argument is the length of the presence
// stream, or none.
ColumnDescriptor numeric(std::optional<std::uint64_t> presence, std::uint64_t values) {
  NumericDescriptor d;
  if (presence) d.presence = DataStreamId{8, *presence};
  d.values = DataStreamId{200, values};
  return ColumnDescriptor(ColumnDescriptor::Variant::UnsignedInteger, std::move(d));
}
// The three streams are 10, 20 and 30 bytes long. The variant is fixed, and only the type list
// differs between the callers.
ColumnDescriptor dictionary(std::vector<JsonValueType> types) {
  DictionaryDescriptor d;
  d.offsets = DataStreamId{8, 10};
  d.lengths = DataStreamId{20, 20};
  d.text = DataStreamId{40, 30};
  d.types = std::move(types);
  return ColumnDescriptor(ColumnDescriptor::Variant::DictionaryAny, std::move(d));
}
ColumnDescriptor split_without_parts() {
  SplitDescriptor d{std::vector<SplitDescriptorPart>{}};
  return ColumnDescriptor(ColumnDescriptor::Variant::Split, std::move(d));
}

TEST(RestrictionCost, MergedAndSplitColumns) {
  LogicalColumn::Merged m;
  m.nested.push_back({{"x"}, numeric(100, 50)});
  m.nested.push_back({{"y"}, numeric(std::nullopt, 50)});
  const LogicalColumn merged(std::move(m));
  // Only the presence stream of x counts, with its 100 bytes. y has none to read, and the 50 bytes
  // of values in each are not needed to tell which rows exist.
  EXPECT_EQ(cost_logical_restriction(merged, Restriction::presence()), Costing::data(100));
  // Without a column of its own the merged column holds only objects, so a test for strings is
  // settled without reading.
  EXPECT_EQ(cost_logical_restriction(merged, Restriction::type(JsonValueTypes{8})),
            Costing::constant_time());
  const ColumnDescriptor split = split_without_parts();
  EXPECT_EQ(cost_descriptor_restriction(split, Restriction::presence()), Costing::data(0));
  // A type list without String makes the test for strings unsupported, while a list of just String
  // answers it at once.
  EXPECT_EQ(cost_descriptor_restriction(dictionary({JsonValueType::Number}),
                                        Restriction::type(JsonValueTypes{8})),
            Costing::unsupported());
  EXPECT_EQ(cost_descriptor_restriction(dictionary({JsonValueType::String}),
                                        Restriction::type(JsonValueTypes{8})),
            Costing::constant_time());
}

TEST(EncodedReductionSupport, DescriptorKindsAndMergedShapes) {
  // The type list decides for dictionaries: a sum is refused if it has numbers and supported if it
  // has only strings.
  EXPECT_FALSE(descriptor_supports_reduction(dictionary({JsonValueType::Number}), Op::Sum));
  EXPECT_TRUE(descriptor_supports_reduction(
      dictionary({JsonValueType::String, JsonValueType::Number, JsonValueType::String}),
      Op::Count));
  EXPECT_TRUE(descriptor_supports_reduction(dictionary({JsonValueType::String}), Op::Sum));
  EXPECT_TRUE(descriptor_supports_reduction(split_without_parts(), Op::First));
  EXPECT_FALSE(descriptor_supports_reduction(numeric(std::nullopt, 8), Op::First));
  LogicalColumn::Merged one;
  one.exact = numeric(std::nullopt, 8);
  one.nested.push_back({{"x"}, numeric(std::nullopt, 8)});
  // One nested column next to the exact one can still be counted. Two can share a row, as q does
  // in the reductions test above, and are refused.
  EXPECT_TRUE(supports_encoded_reduction(LogicalColumn(std::move(one)), Op::Count));
  LogicalColumn::Merged two;
  two.exact = numeric(std::nullopt, 8);
  two.nested.push_back({{"x"}, numeric(std::nullopt, 8)});
  two.nested.push_back({{"y"}, numeric(std::nullopt, 8)});
  EXPECT_FALSE(supports_encoded_reduction(LogicalColumn(std::move(two)), Op::Count));
  LogicalColumn::Merged bare;
  bare.nested.push_back({{"x"}, numeric(std::nullopt, 8)});
  // With no exact column even a mean is supported, though a single numeric column refuses it.
  EXPECT_TRUE(supports_encoded_reduction(LogicalColumn(std::move(bare)), Op::Mean));
  EXPECT_FALSE(supports_encoded_reduction(
      LogicalColumn(LogicalColumn::Single{numeric(std::nullopt, 8)}), Op::Mean));
}

// An aggregation over constants in a condition stays a leaf: its evaluation over the span fails
// with an error value instead of stopping the program.
TEST(ColumnSpanRestriction, AggregatesOverConstantsAreErrorsNotStops) {
  TempDir dir;
  auto span = records_span(dir, {R"({"a":1})", R"({"a":2})"});
  auto r = restrict_span(span, "a = 1 and top(1, 2)");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace oskel::columns

namespace oskel::columns {
namespace {

// Keeps only the names of the opened spans, the errors and the closings, so the order and nesting
// can be compared as plain strings.
struct SpanNames final : EncodingSpanSink {
  std::vector<std::string> events;
  void open(std::string_view name, std::string_view, std::string_view, std::string_view) override {
    events.push_back(std::string(name));
  }
  void record_error(std::string_view) override { events.push_back("error"); }
  void close() override { events.push_back("close"); }
};

TEST(ColumnarProjection, RestrictionAndProjectionRunInsideTheirSpans) {
  TempDir dir;
  auto span = records_span(dir, {R"({"a":1})", R"({"a":2})"});
  auto p = testing::partition_of(span, nullptr, 0, kU128Max, 0, kU128Max);
  SpanNames sink;
  // The sink is shared state outside this test, so the previous one is kept and put back before
  // the local sink goes away.
  EncodingSpanSink* previous = set_encoding_span_sink(&sink);
  TestTask t;
  RowTexts rows;
  std::vector<expr::Expression> projection;
  projection.push_back(expression("a"));
  ASSERT_TRUE(project_partition(t.task, *p, expression("a = 2"), projection, rows));
  projection.push_back(expression("col(3)"));
  EXPECT_FALSE(project_partition(t.task, *p, std::nullopt, projection, rows));
  set_encoding_span_sink(previous);
  ASSERT_GE(sink.events.size(), 4u);
  EXPECT_EQ(sink.events.front(), "compute restriction on a = 2");
  const std::vector<std::string> tail(sink.events.end() - 5, sink.events.end());
  // The restriction is opened and closed before the projection starts, even without a condition.
  // The refused col(3) is recorded inside the projection's span, which is closed nonetheless.
  EXPECT_EQ(tail, (std::vector<std::string>{"compute restriction on none", "close",
                                            "compute projection [a, col(3)]", "error", "close"}));
  // Just the row from the first projection, where a = 2; the failed one added nothing.
  EXPECT_EQ(rows.rows, std::vector<std::string>{"2 "});
}

}  // namespace
}  // namespace oskel::columns

namespace oskel::columns {
namespace {

TEST(ReductionSpecs, CountsOfNumbersReadTheColumnItself) {
  TempDir dir;
  // x holds only numbers, y a string and a number, and z does not exist. These are the three cases
  // for as_number below.
  auto span = records_span(dir, {R"({"x":1,"y":"a","w":{"v":1}})", R"({"x":2,"y":3})"});
  ColumnSpanReadContext context(span);
  auto spec = [&](Op op, const char* argument) {
    ColumnReduction r;
    r.arguments.push_back(expression(argument));
    r.operation = op;
    return build_reduction_spec(std::move(r), 3, context);
  };
  auto numbers = spec(Op::Count, "as_number(x)");
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->slot, 3u);
  // Since x holds nothing but numbers, the conversion changes no row, and the argument is reduced
  // to the column itself. For y it would drop the string, so it has to stay.
  EXPECT_TRUE(numbers->argument.is_plain_column);
  auto mixed = spec(Op::Count, "as_number(y)");
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(mixed->argument.is_plain_column);
  auto missing = spec(Op::Count, "as_number(z)");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->argument.is_plain_column);
  auto sum = spec(Op::Sum, "x");
  ASSERT_TRUE(sum);
  EXPECT_TRUE(sum->argument.is_plain_column);

  ColumnReduction any;
  any.arguments.push_back(expression("x"));
  any.operation = Op::AnyDefined;
  EXPECT_TRUE(is_supported_reduction(any));
  any.operation = Op::Any;
  EXPECT_FALSE(is_supported_reduction(any));
  // Count itself is supported; here the second argument is what makes the reduction unsupported.
  any.operation = Op::Count;
  any.arguments.push_back(expression("y"));
  EXPECT_FALSE(is_supported_reduction(any));

  std::vector<ReductionSpec> specs;
  specs.push_back(std::move(*spec(Op::Count, "x")));
  specs.push_back(std::move(*spec(Op::Sum, "x")));
  specs.push_back(std::move(*spec(Op::Count, "y")));
  const std::vector<value::Value> initial = initial_group_values(specs);
  ASSERT_EQ(initial.size(), 3u);
  EXPECT_EQ(testing::text_of_value(initial[0]), "0");
  // A sum over no rows has no value, unlike the counts beside it, which start from 0.
  EXPECT_TRUE(initial[1].is_absent());
  EXPECT_EQ(testing::text_of_value(initial[2]), "0");
}

TEST(ColumnExpressionEvaluation, ConstantsAndDefinedWithoutInput) {
  TempDir dir;
  auto span = records_span(dir, {R"({"a":1})", R"({"b":2})", R"({"a":3})"});
  ColumnSpanReadContext context(span);
  auto values = [&](const char* text, const RowMask& mask) {
    auto compiled = compile_projection_expression(expression(text));
    EXPECT_TRUE(compiled);
    auto source = open_column_expression(*compiled, std::nullopt, context, mask);
    EXPECT_TRUE(source);
    // Room for 64 runs, so a single fill holds the result for three rows.
    ValueChunk chunk(64);
    EXPECT_TRUE((*source)->fill(chunk));
    std::string out;
    while (!chunk.empty()) {
      const ValueRun run = chunk.take();
      // A run is written as first row, plus sign, number of rows, then the value: 0+3=1 means the
      // value 1 for rows 0 to 2.
      out += std::to_string(run.start_row) + "+" + std::to_string(run.row_count) + "=" +
             testing::text_of_value(run.item) + " ";
    }
    return out;
  };
  // A constant comes out as one run over the selected rows, not one per row, and an empty mask
  // leaves no run at all.
  EXPECT_EQ(values("1", RowMask::all(3)), "0+3=1 ");
  EXPECT_EQ(values("1", RowMask::empty(3)), "");
  // Absent values produce no runs. The fallback in coalesce turns the same missing column into a
  // constant run.
  EXPECT_EQ(values("missing", RowMask::all(3)), "");
  EXPECT_EQ(values("coalesce(missing, 7)", RowMask::all(3)), "0+3=7 ");
  // Row 1 has no a and is skipped, so the runs have a gap there. The coalesce below fills it with
  // 0.
  EXPECT_EQ(values("a + 1", RowMask::all(3)), "0+1=2 2+1=4 ");
  EXPECT_EQ(values("coalesce(a, 0)", RowMask::all(3)), "0+1=1 1+1=0 2+1=3 ");
}

}  // namespace
}  // namespace oskel::columns
