// Grouped reduction steps over aligned runs, the restriction fallback that evaluates a condition
// per merged run, and group-key collection, over hand-made sources and real spans.

#include "oskel/columns/read/chunk/evaluation_fallback.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oskel/columns/read/chunk/grouped_steps.h"
#include "support/chunk_runs.h"
#include "support/column_spans.h"
#include "support/encoded_streams.h"
#include "support/run_sources.h"

namespace oskel::columns {
namespace {

using namespace testing;
using value::Value;
using Strs = std::vector<std::string>;

// A source of values given as (row, count, value) runs.
class Runs final : public RunSource {
 public:
  // A run covers rows row to row + count - 1, so {3, 1, v} is row 3 alone. Rows that no run covers
  // have no value, which is how the tests below express an absent argument or key.
  struct Run {
    std::uint64_t row, count;
    Value value;
  };
  explicit Runs(std::vector<Run> runs) : runs_(std::move(runs)) {}
  // Returns true once the last run has been handed over, possibly in the same call that pushed it.
  // next_ survives between calls, so a fill that stopped at a full chunk resumes with the
  // following run.
  Result<bool> fill(ValueChunk& chunk) override {
    while (next_ < runs_.size() && chunk.has_capacity()) {
      const Run& r = runs_[next_++];
      // r is a const reference into runs_, so its value is cloned rather than moved out.
      chunk.push(r.row, r.count, r.value.clone());
    }
    return next_ == runs_.size();
  }

 private:
  std::vector<Run> runs_;
  std::size_t next_ = 0;
};

Value num(std::int64_t n) { return Value::decimal(value::Decimal::from_i64(n)); }
Value str(std::string_view s) { return Value::string(s); }

// The groups of a step over an argument column and key columns, as "key json -> result json".
std::map<std::string, std::string> grouped(GroupedReduction reduction,
                                           std::vector<std::vector<Runs::Run>> columns) {
  std::vector<BoxedRunSource> sources;
  for (auto& c : columns) sources.push_back(std::make_unique<Runs>(std::move(c)));
  // The first source is the argument and the rest are keys. columns must hold at least the
  // argument, because with an empty list this unsigned subtraction would wrap around.
  const std::size_t keys = sources.size() - 1;
  GroupTable table;
  auto cursors = open_slot_cursors(std::move(sources));
  EXPECT_TRUE(cursors);
  GroupedStep step(reduction, std::move(*cursors), keys, table);
  TestTask t;
  EXPECT_TRUE(drive_progress(step, t.task));
  std::map<std::string, std::string> out;
  for (const auto& [key, state] : table) {
    // An absent position is written as "-", which is no JSON text and so cannot be mistaken for a
    // value. Each position ends in ";", so a step without key columns has the empty string as its
    // only key.
    std::string k;
    for (const Value& v : key.as_slice())
      k += (v.is_absent() ? "-" : value::write_json_string(v)) + ";";
    const Value r = state.result(reduction);
    out[k] = r.is_absent() ? "absent" : value::write_json_string(r);
  }
  return out;
}

using Groups = std::map<std::string, std::string>;

TEST(GroupedSteps, EachMergedRunUpdatesItsGroupOnce) {
  using R = GroupedReduction;
  // sum over (2, 3 rows) and (5, 1 row) of one group.
  {
    std::vector<std::vector<Runs::Run>> cols(1);
    // The run's row count has to weigh in: 3 * 2 + 5 = 11. Adding each run's value just once would
    // give 7.
    cols[0].push_back({0, 3, num(2)});
    cols[0].push_back({3, 1, num(5)});
    EXPECT_EQ(grouped(R::Sum, std::move(cols)), (Groups{{"", "11"}}));
  }
  {
    std::vector<std::vector<Runs::Run>> cols(1);
    cols[0].push_back({0, 3, num(2)});
    // One number_text value between decimals makes the sum of the whole group absent. The 2s
    // before it and the 1 after it do not bring a number back.
    cols[0].push_back({3, 1, Value::number_text("7")});
    cols[0].push_back({4, 1, num(1)});
    EXPECT_EQ(grouped(R::Sum, std::move(cols)), (Groups{{"", "absent"}}));
  }
  {
    // The argument is absent on rows 2 and 3, where the key "b" lives: its group counts 0.
    std::vector<std::vector<Runs::Run>> cols(2);
    cols[0].push_back({0, 2, str("x")});
    cols[1].push_back({0, 2, str("a")});
    // The second key run starts where the argument ends, so merging gives (x, a) for two rows and
    // then (absent, b) for two rows. Group a counts 2 rows, not 1 merged run.
    cols[1].push_back({2, 2, str("b")});
    EXPECT_EQ(grouped(R::Count, std::move(cols)), (Groups{{"\"a\";", "2"}, {"\"b\";", "0"}}));
  }
  // Puts three values on rows 0, 1 and 2 in the given order, one row each. There is no key column,
  // so all three reach the same group.
  auto three = [](Value a, Value b, Value c) {
    std::vector<std::vector<Runs::Run>> cols(1);
    cols[0].push_back({0, 1, std::move(a)});
    cols[0].push_back({1, 1, std::move(b)});
    cols[0].push_back({2, 1, std::move(c)});
    return cols;
  };
  // The extreme comes twice here and in the Max case, so the step also meets a value equal to the
  // one it already holds.
  EXPECT_EQ(grouped(R::Min, three(num(3), num(1), num(1))), (Groups{{"", "1"}}));
  EXPECT_EQ(grouped(R::Max, three(num(3), num(5), num(5))), (Groups{{"", "5"}}));
  // The value of row 0 returns on row 2. A step that ignored a value it had seen before would
  // answer "b".
  EXPECT_EQ(grouped(R::Last, three(str("a"), str("b"), str("a"))), (Groups{{"", "\"a\""}}));
  EXPECT_EQ(grouped(R::First, three(str("x"), str("y"), str("z"))), (Groups{{"", "\"x\""}}));
  {
    // first over absent, x, y: the argument column starts at row 1.
    std::vector<std::vector<Runs::Run>> cols(2);
    cols[0].push_back({1, 1, str("x")});
    cols[0].push_back({2, 1, str("y")});
    // The key covers row 0 as well, so the group begins with a merged run whose argument is
    // absent. First must pass over that run and take "x" from row 1.
    cols[1].push_back({0, 3, str("k")});
    EXPECT_EQ(grouped(R::First, std::move(cols)), (Groups{{"\"k\";", "\"x\""}}));
  }
  {
    // Rows where a key column has no value group under an absent key position.
    std::vector<std::vector<Runs::Run>> cols(3);
    cols[0].push_back({0, 4, num(1)});
    cols[1].push_back({0, 4, str("a")});
    // This key ends after row 1, which cuts the four rows into two merged runs of two rows. Each
    // run sums 2 * 1 into its own group.
    cols[2].push_back({0, 2, num(7)});
    EXPECT_EQ(grouped(R::Sum, std::move(cols)), (Groups{{"\"a\";7;", "2"}, {"\"a\";-;", "2"}}));
  }
}

// A condition that is true everywhere and cancels its own task from inside an evaluation. evaluate
// is const, so the counter sits behind a pointer, where the test can read it afterwards.
struct Cancelling {
  runtime::RuntimeExecutionContext* runtime;
  int* evaluations;
  Value evaluate(std::span<const Value>) const {
    if (++*evaluations == 2) runtime->token().cancel();
    return Value::boolean(true);
  }
};

TEST(GroupedSteps, TheDriverChecksTheTaskOncePerFill) {
  // 600 merged runs: three fills of 256, 256 and 88 marks.
  std::vector<Runs::Run> runs;
  // Each run is one row long, so the row count that the step produces is also the number of runs
  // it has consumed.
  for (std::uint64_t r = 0; r < 600; ++r) runs.push_back({r, 1, num(1)});
  std::vector<BoxedRunSource> sources;
  sources.push_back(std::make_unique<Runs>(std::move(runs)));
  GroupTable table;
  // Zero key columns put every run into one group, which is why the check at the end can read
  // table.begin().
  GroupedStep step(GroupedReduction::Count, std::move(*open_slot_cursors(std::move(sources))), 0,
                   table);
  TestTask t;
  // The token is cancelled before the drive starts, so the final count shows where the first check
  // sits. A check ahead of the first fill would have left the table without a group.
  t.runtime.token().cancel();
  auto driven = drive_progress(step, t.task);
  ASSERT_FALSE(driven);
  // The first fill's 256 runs were counted before the check stopped the drive.
  EXPECT_EQ(table.begin()->second.count, 256u);
}

// A span of two columns written from records: "a" on rows 0..4 and 10..11, "b" everywhere.
struct Span {
  // The order of these members matters. The handle is made from a file inside dir and the context
  // from the handle, and members are initialised in the order they are declared. Destruction runs
  // the other way, so the directory outlives both of its users.
  TempDir dir;
  bytes::ColumnSpanHandle handle;
  ColumnSpanReadContext context;
  Span()
      : handle(write_records(dir.file("f.cols"),
                             [] {
                               std::vector<Record> rs;
                               for (std::uint64_t i = 0; i < 12; ++i) {
                                 // "b" is 1 on rows 0 to 6 and 2 on rows 7 to 11, so its change at
                                 // row 7 falls inside the gap of "a" on rows 5 to 9.
                                 std::string doc = "{\"b\":" + std::to_string(i < 7 ? 1 : 2);
                                 if (i < 5 || i >= 10) doc += ",\"a\":\"k\"";
                                 rs.push_back({i + 1, 100 + i, doc + "}"});
                               }
                               return rs;
                             }())),
        context(handle) {}
};

// True for any string in the slot, whatever its text. The size test comes first, so a row with too
// few slots gives false instead of being indexed past its end.
struct SlotIs {
  std::size_t slot;
  Value evaluate(std::span<const Value> row) const {
    return Value::boolean(slot < row.size() && row[slot].is_present() && row[slot].is_string());
  }
};
struct SlotAbsent {
  Value evaluate(std::span<const Value> row) const {
    // A row without slots counts as absent, and testing that first keeps row[0] from being read on
    // an empty span.
    return Value::boolean(row.empty() || row[0].is_absent());
  }
};

TEST(RestrictionFallback, RowsWhereTheConditionIsNotTrueLeaveTheMask) {
  Span s;
  const std::vector<ColumnPathBuf> paths = {ColumnPath::user({"a"})};
  TestTask t;
  {
    // True on every run of "a": rows without a value of "a" (5 … 9) leave the mask.
    RowMask mask = RowMask::all(12);
    ASSERT_TRUE(restrict_by_evaluation(s.context, SlotIs{0}, paths, false, mask, t.task, "a"));
    EXPECT_EQ(rows_of(mask), (std::set<std::uint64_t>{0, 1, 2, 3, 4, 10, 11}));
  }
  {
    // Evaluated on rows without values too: the null source covers rows 5 … 9.
    RowMask mask = rows_mask(12, {0, 6, 7, 11});
    ASSERT_TRUE(restrict_by_evaluation(s.context, SlotAbsent{}, paths, true, mask, t.task, "a"));
    // Rows 0 and 11 have a value of "a", so the condition is false there and they leave. Rows 5, 8
    // and 9 would satisfy it but were not selected beforehand: the call narrows the mask and adds
    // no rows.
    EXPECT_EQ(rows_of(mask), (std::set<std::uint64_t>{6, 7}));
  }
  {
    RowMask mask = RowMask::empty(12);
    ASSERT_TRUE(restrict_by_evaluation(s.context, SlotIs{0}, paths, true, mask, t.task, "a"));
    // The condition holds on rows 0 to 4, 10 and 11, yet none of them may enter a mask that was
    // empty.
    EXPECT_TRUE(mask.selects_none());
  }
  {
    // Cancelled after the second evaluation: the error after at most one more merged run.
    TestTask c;
    RowMask mask = RowMask::all(12);
    // Cut wherever "a" or "b" changes, the 12 rows form four stretches: 0 to 4, 5 to 6, 7 to 9 and
    // 10 to 11.
    const std::vector<ColumnPathBuf> both = {ColumnPath::user({"a"}), ColumnPath::user({"b"})};
    int evaluations = 0;
    // The condition holds the runtime of the same TestTask whose task is passed below, so the
    // cancellation arrives in the middle of the drive and not before it.
    Cancelling cond{&c.runtime, &evaluations};
    auto r = restrict_by_evaluation(s.context, cond, both, false, mask, c.task, "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root().category(), ErrorCategory::kCancelled);
    // Both merged runs of the first fill were evaluated; the check after the first entry saw no
    // cancellation, the one after the second did.
    EXPECT_EQ(evaluations, 4);
  }
}

struct SlotTrue {
  Value evaluate(std::span<const Value> row) const {
    // Presence and type are tested before as_bool reads the value. A false value and an absent one
    // therefore both evaluate to false.
    return Value::boolean(!row.empty() && row[0].is_present() && row[0].is_bool() &&
                          row[0].as_bool());
  }
};

TEST(RestrictionFallback, UncoveredAndUnmatchedRowsAreRemoved) {
  // Condition runs (0, 3, true), (3, 2, false), (8, 2, true) over 12 rows.
  TempDir dir;
  std::vector<Record> rs;
  for (std::uint64_t i = 0; i < 12; ++i) {
    // "n" is in all 12 records, so the rows without "c" are still rows of the span.
    std::string doc = "{\"n\":1";
    if (i < 3 || (i >= 8 && i < 10)) doc += ",\"c\":true";
    if (i == 3 || i == 4) doc += ",\"c\":false";
    rs.push_back({i + 1, 100 + i, doc + "}"});
  }
  auto handle = write_records(dir.file("c.cols"), rs);
  ColumnSpanReadContext context(handle);
  const std::vector<ColumnPathBuf> paths = {ColumnPath::user({"c"})};
  RowMask mask = RowMask::all(12);
  TestTask t;
  ASSERT_TRUE(restrict_by_evaluation(context, SlotTrue{}, paths, false, mask, t.task, "c"));
  // Rows 3 and 4 leave because the condition is false there, and rows 5 to 7, 10 and 11 because no
  // value of "c" covers them. The last gap follows the final run, so the removal has to reach the
  // end of the mask.
  EXPECT_EQ(rows_of(mask), (std::set<std::uint64_t>{0, 1, 2, 8, 9}));
}

TEST(GroupKeyCollection, EveryKeyOnASelectedRowIsRecorded) {
  TempDir dir;
  std::vector<Record> rs;
  // "x" stays the same on all seven rows while "y" changes from 1 to 2 at row 5, so the seven rows
  // hold two distinct keys.
  for (std::uint64_t i = 0; i < 7; ++i)
    rs.push_back({i + 1, 100 + i, std::string("{\"x\":\"a\",\"y\":") + (i < 5 ? "1" : "2") + "}"});
  auto handle = write_records(dir.file("g.cols"), rs);
  ColumnSpanReadContext context(handle);
  std::vector<ColumnExpression> keys;
  keys.push_back(ColumnExpression::path(ColumnPath::user({"x"})));
  keys.push_back(ColumnExpression::path(ColumnPath::user({"y"})));
  boost::unordered_flat_map<value::InlineList, std::vector<int>, value::GroupKeyHash,
                            value::InlineListEq>
      table;
  TestTask t;
  ASSERT_TRUE(collect_group_keys(context, RowMask::all(7), std::span<const ColumnExpression>(keys),
                                 table, t.task));
  // The hash map has no fixed iteration order, so the keys go into a sorted set before they are
  // compared.
  std::set<std::string> found;
  for (const auto& [key, states] : table) {
    std::string k;
    for (const Value& v : key.as_slice()) k += value::write_json_string(v) + ";";
    found.insert(k);
    // Collection only enters keys. The state beside each one is still a default-constructed
    // vector, because no value has been reduced into it.
    EXPECT_TRUE(states.empty());
  }
  EXPECT_EQ(found, (std::set<std::string>{"\"a\";1;", "\"a\";2;"}));
  // A partial mask and a constant key.
  table.clear();
  keys[1] = ColumnExpression::constant(Value::boolean(true));
  ASSERT_TRUE(collect_group_keys(context, rows_mask(7, {6}),
                                 std::span<const ColumnExpression>(keys), table, t.task));
  // Row 6 alone gives the key ("a", true). Without the clear above, the two keys of the first call
  // would still be there and the size would be 3.
  EXPECT_EQ(table.size(), 1u);
  // Cancellation ends the collection.
  TestTask c;
  c.runtime.token().cancel();
  auto cancelled = collect_group_keys(context, RowMask::all(7),
                                      std::span<const ColumnExpression>(keys), table, c.task);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().root().category(), ErrorCategory::kCancelled);
}

struct SpanEvents final : EncodingSpanSink {
  std::vector<std::string> events;
  void open(std::string_view name, std::string_view target, std::string_view property,
            std::string_view value) override {
    // The views are copied into an owned string because the events are read long after this call.
    // The property part is left out when the property name is empty.
    events.push_back(
        "open " + std::string(name) + " @" + std::string(target) +
        (property.empty() ? "" : " " + std::string(property) + "=" + std::string(value)));
  }
  void record_error(std::string_view message) override {
    events.push_back("error=" + std::string(message));
  }
  void close() override { events.push_back("close"); }
};

TEST(RestrictionFallback, BothDriversRunInsideTheirSpans) {
  Span s;
  SpanEvents sink;
  // The call returns the sink it replaces. That one has to be put back before the local sink is
  // destroyed, or later spans would report to a dead object.
  EncodingSpanSink* previous = set_encoding_span_sink(&sink);
  TestTask t;
  RowMask mask = RowMask::all(12);
  const std::vector<ColumnPathBuf> paths = {ColumnPath::user({"a"})};
  ASSERT_TRUE(restrict_by_evaluation(s.context, SlotIs{0}, paths, false, mask, t.task, "a = 'k'"));
  TestTask c;
  // This task is cancelled before its driver starts, so the second span has an error to record
  // between its open and its close.
  c.runtime.token().cancel();
  std::vector<ColumnExpression> keys;
  keys.push_back(ColumnExpression::path(ColumnPath::user({"b"})));
  boost::unordered_flat_map<value::InlineList, std::vector<int>, value::GroupKeyHash,
                            value::InlineListEq>
      table;
  EXPECT_FALSE(collect_group_keys(s.context, RowMask::all(12),
                                  std::span<const ColumnExpression>(keys), table, c.task));
  // The old sink goes back before the events are examined, since a failing ASSERT_EQ leaves the
  // test at once.
  set_encoding_span_sink(previous);
  // The restriction succeeds and leaves an open and a close. The cancelled collection adds an
  // open, an error and a close, which makes 2 + 3 = 5.
  ASSERT_EQ(sink.events.size(), 5u);
  // The label passed as the last argument appears twice, in the span's name and as the value of
  // its fallback property.
  EXPECT_EQ(sink.events[0],
            "open restrict eval a = 'k' @oskelcolumns::restrict::processing fallback=a = 'k'");
  EXPECT_EQ(sink.events[1], "close");
  EXPECT_EQ(sink.events[2], "open aggregate incremental @oskelcolumns::aggregate");
  // Only the prefix is compared, so the wording of the cancellation message may change.
  EXPECT_EQ(sink.events[3].substr(0, 6), "error=");
  EXPECT_EQ(sink.events[4], "close");
}

}  // namespace
}  // namespace oskel::columns
