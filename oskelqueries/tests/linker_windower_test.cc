// The windower behind grouping, windowed grouping, sort, windowed sort and grouped limit: when
// windows complete and leave, what a stop or a failed task check does mid-flush, the groups and
// their reductions, the exact order of the sort heaps, and the two grouped limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "linker_test_support.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/records/sort_heap.h"

namespace oskel::queries {
namespace {

using namespace testing;
using Rows = std::vector<std::string>;
using Input = std::vector<std::vector<std::string>>;
using K = ReductionOperation::Kind;
using value::StreamStep;

// Hands out every row in one step (or `per_step` rows per step), counting its steps.
class BatchRows final : public value::RowStream {
 public:
  BatchRows(const Input& rows, size_t per_step, int* steps) : per_step_(per_step), steps_(steps) {
    for (const auto& r : rows) {
      std::vector<Value> row;
      for (const auto& t : r) row.push_back(t == "-" ? Value::absent() : expr::testing::json(t));
      rows_.push_back(std::move(row));
    }
  }
  // Finished only once a step finds nothing left, as a source that cannot look ahead.
  Result<StreamStep> run_step(value::RowSink& sink) override {
    ++*steps_;
    if (next_ >= rows_.size()) return StreamStep::Finished;
    for (size_t i = 0; i < per_step_ && next_ < rows_.size(); ++i) {
      if (OSKEL_TRY(sink.push_row(rows_[next_++])) == value::RowAnswer::Stop) {
        return StreamStep::Stop;
      }
    }
    return StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (OSKEL_TRY(run_step(sink)) == StreamStep::Continue) {}
    return {};
  }

 private:
  std::vector<std::vector<Value>> rows_;
  size_t next_ = 0;
  size_t per_step_;
  int* steps_;
};

struct Linked {
  std::unique_ptr<value::RowStream> stream;
  int steps = 0;
  int handed_out = 0;
};

std::unique_ptr<Linked> link_over(std::unique_ptr<value::RowStream> source,
                                  std::deque<Block> blocks, QueryRuntime rt = test_runtime()) {
  auto l = std::make_unique<Linked>();
  auto s = link_select_source(std::move(source), std::move(blocks), runtime::TaskDescriptor{}, rt);
  EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
  if (s) l->stream = std::move(*s);
  return l;
}
std::unique_ptr<Linked> batch(const Input& rows, std::deque<Block> blocks, size_t per_step = 1000,
                              QueryRuntime rt = test_runtime()) {
  auto l = std::make_unique<Linked>();
  auto s = link_select_source(std::make_unique<BatchRows>(rows, per_step, &l->steps),
                              std::move(blocks), runtime::TaskDescriptor{}, rt);
  EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
  if (s) l->stream = std::move(*s);
  return l;
}
std::unique_ptr<Linked> rows_of(const Input& rows, std::deque<Block> blocks) {
  auto l = std::make_unique<Linked>();
  auto s = link_select_source(std::make_unique<FixedRows>(rows, &l->handed_out), std::move(blocks),
                              runtime::TaskDescriptor{}, test_runtime());
  EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
  if (s) l->stream = std::move(*s);
  return l;
}

Rows run_all(value::RowStream& s) {
  Collect sink;
  auto r = s.run_to_completion(sink);
  EXPECT_TRUE(r) << (r ? "" : r.error().full_message());
  return sink.rows;
}
Rows sorted(Rows r) {
  std::sort(r.begin(), r.end());
  return r;
}

Block count_by(std::vector<std::string_view> keys, std::string_view argument = "1") {
  GroupingBlock g;
  for (auto k : keys) g.key.push_back(ex(k));
  g.group = reducer({reduction(K::Count, argument)});
  return g;
}
Block windowed_count(std::string_view window, std::vector<std::string_view> keys) {
  WindowedGroupingBlock g;
  g.windowed_key = ex(window);
  for (auto k : keys) g.other_key.push_back(ex(k));
  g.group = reducer({reduction(K::Count, "1")});
  return g;
}
Block sort_by(std::vector<std::pair<std::string_view, SortDirection>> keys,
              std::optional<uint64_t> limit = std::nullopt) {
  SortBlock s{1, {}, limit};
  for (auto& [e, d] : keys) s.key.push_back(SortKey{ex(e), d});
  return s;
}
constexpr SortDirection kAsc = SortDirection::Ascending;
constexpr SortDirection kDesc = SortDirection::Descending;

// ---- step and flush -------------------------------------------------------------------------

TEST(LinkerWindower, EmptyInputFinishesInTheFirstStep) {
  for (Block b : {count_by({"col(0)"}), windowed_count("col(0)", {}), sort_by({{"col(0)", kAsc}}),
                  Block(GroupedLimitBlock{{ex("col(0)")}, {ex("col(0)")}, 2, kDesc})}) {
    std::deque<Block> blocks;
    blocks.push_back(std::move(b));
    auto l = batch({}, std::move(blocks));
    Collect sink;
    auto s = l->stream->run_step(sink);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, StreamStep::Finished);
    EXPECT_TRUE(sink.rows.empty());
  }
}

// A sink that records, for every row, how many rows the upstream had handed out by then.
struct Watch final : value::RowSink {
  explicit Watch(const int* handed) : handed(handed) {}
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    OSKEL_TRY(inner.push_row(row));
    seen_at.push_back(*handed);
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
  const int* handed;
  Collect inner;
  std::vector<int> seen_at;
};

TEST(LinkerWindower, WithoutAWindowKeyEverythingLeavesAtTheEnd) {
  auto l = rows_of({{"1"}, {"2"}, {"1"}, {"3"}}, {count_by({"col(0)"})});
  Watch sink(&l->handed_out);
  auto first = l->stream->run_step(sink);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, StreamStep::Continue);  // the step that saw the end emits everything
  EXPECT_EQ(sorted(sink.inner.rows), (Rows{"1 2", "2 1", "3 1"}));
  EXPECT_EQ(sink.seen_at, (std::vector<int>{4, 4, 4}));
  auto second = l->stream->run_step(sink);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, StreamStep::Finished);
}

TEST(LinkerWindower, CompletedWindowsLeaveAndTheOpenOneStays) {
  auto l = batch({{"1"}, {"1"}, {"2"}, {"2"}, {"3"}}, {windowed_count("col(0)", {})}, 5);
  Collect sink;
  auto first = l->stream->run_step(sink);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, StreamStep::Continue);
  EXPECT_EQ(sink.rows, (Rows{"1 2", "2 2"}));  // window 3 stays open
  EXPECT_EQ(l->steps, 1);
  auto second = l->stream->run_step(sink);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, StreamStep::Continue);
  EXPECT_EQ(sink.rows, (Rows{"1 2", "2 2", "3 1"}));
  EXPECT_EQ(*l->stream->run_step(sink), StreamStep::Finished);
  EXPECT_EQ(l->steps, 2);
  // An upstream that returns after every row without completing a window is driven on.
  auto one_by_one = batch({{"1"}, {"1"}, {"1"}, {"2"}}, {windowed_count("col(0)", {})}, 1);
  Collect s2;
  ASSERT_TRUE(one_by_one->stream->run_step(s2));
  EXPECT_EQ(s2.rows, (Rows{"1 3"}));
  EXPECT_EQ(one_by_one->steps, 4);
}

TEST(LinkerWindower, AReturningKeyOpensANewWindow) {
  auto l = rows_of({{"1", "0"}, {"2", "0"}, {"1", "0"}, {"-", "0"}, {"-", "0"}, {"null", "0"}},
                   {windowed_count("col(0)", {})});
  EXPECT_EQ(run_all(*l->stream), (Rows{"1 1", "2 1", "1 1", "- 2", "null 1"}));
}

TEST(LinkerWindower, AStopEndsTheStreamForGood) {
  auto l = batch({{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}, {count_by({"col(0)"})});
  Collect sink;
  sink.stop_after = 2;
  auto s = l->stream->run_step(sink);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, StreamStep::Stop);
  EXPECT_EQ(sink.rows.size(), 2u);
  const int steps = l->steps;
  for (int i = 0; i < 2; ++i) {
    auto later = l->stream->run_step(sink);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, StreamStep::Finished);
  }
  EXPECT_EQ(sink.rows.size(), 2u);
  EXPECT_EQ(l->steps, steps);  // the upstream never ran again
}

// Cancels the task when the n-th row reaches it.
struct CancelAt final : value::RowSink {
  CancelAt(runtime::CancellationToken t, size_t n) : token(t), at(n) {}
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    OSKEL_TRY(inner.push_row(row));
    if (inner.rows.size() == at) token.cancel();
    return value::RowAnswer::Continue;
  }
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return value::RowAnswer::Continue;
  }
  runtime::CancellationToken token;
  size_t at;
  Collect inner;
};

TEST(LinkerWindower, AFailedTaskCheckMidFlushKeepsWhatLeft) {
  runtime::CancellationToken token;
  runtime::RuntimeContextOptions options;
  options.token = token;
  options.max_check_interval = 1;
  QueryRuntime rt{runtime::Namespace::create(),
                  runtime::RuntimeExecutionContext::standalone(options), std::nullopt};
  auto l = batch({{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}, {windowed_count("col(0)", {})}, 1000, rt);
  CancelAt sink(token, 2);
  auto s = l->stream->run_step(sink);
  EXPECT_FALSE(s);
  EXPECT_EQ(sink.inner.rows, (Rows{"1 1", "2 1"}));
}

TEST(LinkerWindower, EncodedRowsAreFiledLikeRows) {
  std::vector<std::string> encoded;
  for (const char* k : {"1", "1", "2"}) encoded.push_back(EncodedRows::encode({k}));
  auto l = link_over(std::make_unique<EncodedRows>(encoded), {windowed_count("col(0)", {})});
  EXPECT_EQ(run_all(*l->stream), (Rows{"1 2", "2 1"}));
  // A row that does not decode is the reader's error.
  auto broken = link_over(std::make_unique<EncodedRows>(std::vector<std::string>{"\x07"}),
                          {count_by({"col(0)"})});
  Collect sink;
  EXPECT_FALSE(broken->stream->run_to_completion(sink));
}

// A windower linked after another block, and one feeding the next.
TEST(LinkerWindower, WindowersChainWithOtherBlocks) {
  auto l = rows_of({{"3"}, {"1"}, {"2"}, {"1"}}, {filter("col(0) > 0"), count_by({"col(0)"}),
                                                  sort_by({{"col(0)", kDesc}}), limit(2)});
  EXPECT_EQ(run_all(*l->stream), (Rows{"3 1", "2 1"}));
}

// ---- groups ---------------------------------------------------------------------------------

TEST(LinkerWindower, GroupKeys) {
  // All-absent keys form one group; null and absent differ; four keys spill out of the inline
  // list and group alike.
  auto l = rows_of({{"-", "-"}, {"-", "-"}, {"null", "-"}, {"-", "null"}, {"null", "-"}},
                   {count_by({"col(0)", "col(1)"})});
  EXPECT_EQ(sorted(run_all(*l->stream)), (Rows{"- - 2", "- null 1", "null - 2"}));
  auto four = rows_of({{"1", "\"a\""}, {"1", "\"a\""}, {"1", "\"b\""}, {"1", "-"}},
                      {count_by({"col(0)", "col(1)", "col(0) + 1", "col(1)"})});
  EXPECT_EQ(sorted(run_all(*four->stream)),
            (Rows{"1 \"a\" 2 \"a\" 2", "1 \"b\" 2 \"b\" 1", "1 - 2 - 1"}));
  auto none = rows_of({{"1"}, {"2"}}, {count_by({})});
  EXPECT_EQ(run_all(*none->stream), (Rows{"2"}));
  // A count whose argument is always absent reports 0.
  auto absent = rows_of({{"1", "-"}, {"1", "-"}}, {count_by({"col(0)"}, "col(1)")});
  EXPECT_EQ(run_all(*absent->stream), (Rows{"1 0"}));
  // A windowed row leads with its window key.
  auto windowed = rows_of({{"\"w\"", "1"}, {"\"w\"", "2"}, {"\"w\"", "1"}},
                          {windowed_count("col(0)", {"col(1)"})});
  EXPECT_EQ(sorted(run_all(*windowed->stream)), (Rows{"\"w\" 1 2", "\"w\" 2 1"}));
}

// Every reduction kind as the single inline reduction and in the general list, over two groups
// whose rows interleave, plain and windowed.
TEST(LinkerWindower, EveryReductionKindPerGroup) {
  struct Case {
    ReductionOperation op;
    std::vector<std::string> arguments;
    Input rows;
    std::string expected;
  };
  const auto first = sc(ShortCircuitingOperation::First);
  const auto all = sc(ShortCircuitingOperation::All);
  const auto any = sc(ShortCircuitingOperation::Any);
  const std::vector<Case> cases = {
      {K::Count, {"col(0)"}, {{"null"}, {"-"}, {"3"}}, "2"},
      {K::CountDistinct, {"col(0)"}, {{"1"}, {"1"}, {"2"}, {"-"}}, "2"},
      {K::KivCountDistinct, {"col(0)"}, {{"[1,2]"}, {"[2,3]"}, {"4"}}, "4"},
      {K::Sum, {"col(0)"}, {{"1.5"}, {"2"}, {"\"s\""}}, "3.5"},
      {K::Sum, {"col(0)"}, {{"\"s\""}}, "-"},
      {K::Mean, {"col(0)"}, {{"1"}, {"2"}}, "1.5"},
      {K::Mean, {"col(0)"}, {{"-"}}, "-"},
      {K::Min, {"col(0)"}, {{"3"}, {"1"}, {"1.0"}}, "1"},
      {K::Max, {"col(0)"}, {{"\"s\""}, {"5"}}, "\"s\""},
      {K::Last, {"col(0)"}, {{"1"}, {"2"}, {"-"}}, "2"},
      {first, {"col(0)"}, {{"-"}, {"5"}, {"7"}}, "5"},
      {all, {"col(0)"}, {{"true"}, {"false"}, {"true"}}, "false"},
      {all, {"col(0)"}, {{"true"}, {"true"}}, "true"},
      {any, {"col(0)"}, {{"false"}, {"true"}}, "true"},
      {any, {"col(0)"}, {{"1"}, {"-"}}, "-"},
      {K::Percentile, {"col(0)", "50"}, {{"1"}, {"2"}, {"3"}, {"4"}}, "2"},
      {K::Percentile, {"col(0)", "75", "col(1)"}, {{"7", "3"}, {"9", "1"}}, "7"},
  };
  for (const Case& c : cases) {
    // Each row twice, once per group (column 2), interleaved.
    Input rows;
    for (const auto& r : c.rows) {
      for (const char* g : {"\"a\"", "\"b\""}) {
        std::vector<std::string> row = r;
        row.resize(2, "-");
        row.push_back(g);
        rows.push_back(row);
      }
    }
    Reduction r;
    r.operation = c.op;
    for (const auto& a : c.arguments) r.arguments.push_back(ex(a));
    const bool short_circuiting = c.op.kind() == K::ShortCircuiting;
    auto group = [&](std::vector<Reduction> list) {
      return short_circuiting ? short_circuit(std::move(list)) : reducer(std::move(list));
    };
    const Rows alone{"\"a\" " + c.expected, "\"b\" " + c.expected};
    const Rows listed{"\"a\" " + c.expected + " " + c.expected,
                      "\"b\" " + c.expected + " " + c.expected};
    GroupingBlock single;
    single.key.push_back(ex("col(2)"));
    single.group = group({r});
    EXPECT_EQ(sorted(run_all(*rows_of(rows, {single})->stream)), alone) << c.expected;
    GroupingBlock general;
    general.key.push_back(ex("col(2)"));
    general.group = group({r, r});
    EXPECT_EQ(sorted(run_all(*rows_of(rows, {general})->stream)), listed) << c.expected;
    WindowedGroupingBlock windowed;
    windowed.windowed_key = ex("0");
    windowed.other_key.push_back(ex("col(2)"));
    windowed.group = group({r});
    EXPECT_EQ(sorted(run_all(*rows_of(rows, {windowed})->stream)),
              (Rows{"0 " + alone[0], "0 " + alone[1]}))
        << c.expected;
  }
  // No reductions at all: rows of the window key and the key values.
  WindowedGroupingBlock nothing;
  nothing.windowed_key = ex("col(0)");
  nothing.other_key.push_back(ex("col(1)"));
  nothing.group = reducer({});
  EXPECT_EQ(sorted(run_all(*rows_of({{"1", "2"}, {"1", "2"}, {"1", "3"}}, {nothing})->stream)),
            (Rows{"1 2", "1 3"}));
}

// ---- sort heaps -----------------------------------------------------------------------------

Input tagged(std::vector<std::string> values) {
  Input rows;
  for (size_t i = 0; i < values.size(); ++i) {
    rows.push_back({values[i], "\"r" + std::to_string(i + 1) + "\""});
  }
  return rows;
}
Rows tags(const Rows& rows) {
  Rows out;
  for (const auto& r : rows) out.push_back(r.substr(r.find(' ') + 1));
  return out;
}

TEST(LinkerWindower, SortHeapOrder) {
  const Input five = tagged({"5", "1", "4", "1", "3"});
  auto sorted_tags = [&](const Input& rows, Block b) {
    return tags(run_all(*rows_of(rows, {std::move(b)})->stream));
  };
  EXPECT_EQ(sorted_tags(five, sort_by({{"col(0)", kAsc}})),
            (Rows{"\"r4\"", "\"r2\"", "\"r5\"", "\"r3\"", "\"r1\""}));
  EXPECT_EQ(sorted_tags(five, sort_by({{"col(0)", kAsc}}, 3)),
            (Rows{"\"r4\"", "\"r2\"", "\"r5\""}));
  EXPECT_EQ(run_all(*rows_of(five, {sort_by({{"col(0)", kDesc}}, 3)})->stream),
            (Rows{"5 \"r1\"", "4 \"r3\"", "3 \"r5\""}));
  // n equal keys leave as r2 ... rn, r1, with one key and with two.
  const Input equal = tagged({"7", "7", "7", "7", "7"});
  const Rows equal_order{"\"r2\"", "\"r3\"", "\"r4\"", "\"r5\"", "\"r1\""};
  EXPECT_EQ(sorted_tags(equal, sort_by({{"col(0)", kAsc}})), equal_order);
  EXPECT_EQ(sorted_tags(equal, sort_by({{"col(0)", kDesc}, {"1", kAsc}})), equal_order);
  // Under a limit the row kept first stays on a tie.
  EXPECT_EQ(sorted_tags(tagged({"2", "2"}), sort_by({{"col(0)", kAsc}}, 1)), (Rows{"\"r1\""}));
  EXPECT_EQ(sorted_tags(tagged({"2", "2"}), sort_by({{"col(0)", kAsc}, {"1", kAsc}}, 1)),
            (Rows{"\"r1\""}));
  EXPECT_EQ(
      run_all(*rows_of(tagged({"5", "1", "5", "0"}), {sort_by({{"col(0)", kAsc}}, 2)})->stream),
      (Rows{"0 \"r4\"", "1 \"r2\""}));
  // Two keys, the second descending.
  EXPECT_EQ(run_all(*rows_of({{"1", "5"}, {"2", "9"}, {"1", "3"}},
                             {sort_by({{"col(0)", kAsc}, {"col(1)", kDesc}})})
                         ->stream),
            (Rows{"1 5", "1 3", "2 9"}));
  EXPECT_EQ(run_all(*rows_of({{"1", "5"}, {"2", "9"}, {"1", "3"}},
                             {sort_by({{"col(0)", kAsc}, {"col(1)", kDesc}}, 2)})
                         ->stream),
            (Rows{"1 5", "1 3"}));
  // Absent first ascending, last descending, and the first evicted descending.
  const Input absent = {{"3"}, {"-"}, {"1"}, {"2"}};
  EXPECT_EQ(run_all(*rows_of(absent, {sort_by({{"col(0)", kAsc}})})->stream),
            (Rows{"-", "1", "2", "3"}));
  EXPECT_EQ(run_all(*rows_of(absent, {sort_by({{"col(0)", kDesc}})})->stream),
            (Rows{"3", "2", "1", "-"}));
  EXPECT_EQ(run_all(*rows_of(absent, {sort_by({{"col(0)", kDesc}}, 3)})->stream),
            (Rows{"3", "2", "1"}));
  EXPECT_EQ(run_all(*rows_of(absent, {sort_by({{"col(0)", kAsc}}, 1)})->stream), (Rows{"-"}));
  // Limit 0 keeps nothing.
  auto zero = rows_of(five, {sort_by({{"col(0)", kAsc}}, 0)});
  EXPECT_TRUE(run_all(*zero->stream).empty());
  EXPECT_EQ(zero->handed_out, 5);
  // Kinds order by `Value::compare`; null is a value.
  const Input kinds = {{"\"s\""}, {"1"}, {"null"}, {"true"}, {"[1]"}};
  Rows by_compare;
  {
    std::vector<Value> vs;
    for (const auto& r : kinds) vs.push_back(expr::testing::json(r[0]));
    std::sort(vs.begin(), vs.end(),
              [](const Value& a, const Value& b) { return Value::compare(a, b) < 0; });
    for (const Value& v : vs) by_compare.push_back(value::write_json_string(v));
  }
  EXPECT_EQ(run_all(*rows_of(kinds, {sort_by({{"col(0)", kAsc}})})->stream), by_compare);
}

TEST(LinkerWindower, WindowedSortSortsEachWindow) {
  auto windowed = [](std::optional<uint64_t> limit) {
    WindowedSortBlock b{1, ex("col(0)"), {}, limit};
    b.other_key.push_back(SortKey{ex("col(1)"), kAsc});
    return b;
  };
  const Input rows = {
      {"\"A\"", "3"}, {"\"A\"", "1"}, {"\"A\"", "2"}, {"\"B\"", "9"}, {"\"A\"", "0"}};
  EXPECT_EQ(run_all(*rows_of(rows, {windowed(std::nullopt)})->stream),
            (Rows{"\"A\" 1", "\"A\" 2", "\"A\" 3", "\"B\" 9", "\"A\" 0"}));
  EXPECT_EQ(run_all(*rows_of(rows, {windowed(2)})->stream),
            (Rows{"\"A\" 1", "\"A\" 2", "\"B\" 9", "\"A\" 0"}));
  // A stop at the second row of a window: nothing after it.
  auto l = rows_of(rows, {windowed(std::nullopt)});
  Collect sink;
  sink.stop_after = 2;
  ASSERT_TRUE(l->stream->run_to_completion(sink));
  EXPECT_EQ(sink.rows, (Rows{"\"A\" 1", "\"A\" 2"}));
}

// The heap moves on their own: pop takes the greatest and keeps the heap in order.
TEST(LinkerWindower, HeapPopAndSort) {
  std::vector<TopValueEntry> heap;
  for (const char* v : {"4", "9", "1", "7", "7", "3"}) {
    RowHeap<TopValueEntry>::push(heap, TopValueEntry{expr::testing::json(v), kAsc, {}});
  }
  Rows popped;
  while (auto e = RowHeap<TopValueEntry>::pop(heap)) {
    popped.push_back(value::write_json_string(e->key));
  }
  EXPECT_EQ(popped, (Rows{"9", "7", "7", "4", "3", "1"}));
  EXPECT_FALSE(RowHeap<TopValueEntry>::pop(heap));
}

// The narrow decimal comparison of the sort heaps answers exactly as `Decimal::compare` wherever
// it answers, and answers for 64-bit coefficients and close scales, whatever their signs.
TEST(LinkerWindower, NarrowDecimalOrderAgreesWithCompare) {
  using value::Decimal;
  const u128 max64 = ~uint64_t{0};
  struct Number {
    u128 coefficient;
    uint32_t scale;
    bool negative;
  };
  const std::vector<Number> numbers = {{0, 0, false},
                                       {0, 3, false},
                                       {0, 0, true},
                                       {0, 5, true},
                                       {1, 0, false},
                                       {10, 1, false},
                                       {15, 1, false},
                                       {150, 2, false},
                                       {1500, 3, false},
                                       {15, 1, true},
                                       {150, 2, true},
                                       {149, 2, true},
                                       {max64, 0, false},
                                       {max64, 19, false},
                                       {max64, 2, true},
                                       {1, 19, false},
                                       {1, 28, false},
                                       {5, 20, false},
                                       {5, 0, false},
                                       {12345, 3, false},
                                       {max64 + 1, 0, false},
                                       {u128(1) << 90, 10, false},
                                       {u128(1) << 70, 0, true},
                                       {max64, 28, false},
                                       {7, 9, true},
                                       {70000000000, 19, true}};
  std::vector<Decimal> ds;
  for (const Number& n : numbers) {
    auto d = Decimal::from_raw_parts(n.coefficient, n.scale, n.negative);
    ASSERT_TRUE(d);
    ds.push_back(*d);
  }
  int answered = 0;
  for (const Decimal& a : ds) {
    for (const Decimal& b : ds) {
      const std::strong_ordering o = a.compare(b);
      const int expected = o < 0 ? -1 : (o > 0 ? 1 : 0);
      const std::optional<int> narrow = narrow_decimal_order(a, b);
      if (narrow) {
        ++answered;
        EXPECT_EQ(*narrow, expected) << a.to_string() << " " << b.to_string();
      }
      const bool narrow_case =
          a.hi() == 0 && b.hi() == 0 &&
          (a.scale() > b.scale() ? a.scale() - b.scale() : b.scale() - a.scale()) < 20;
      EXPECT_EQ(narrow.has_value(), narrow_case) << a.to_string() << " " << b.to_string();
    }
  }
  EXPECT_GT(answered, 200);
}

// A full limited heap refuses a row on its key alone; ties with the greatest kept entry, equal
// numbers in other forms and keys of other kinds at the boundary keep the exact order.
TEST(LinkerWindower, LimitedSortAtTheHeapBoundary) {
  struct Case {
    std::vector<std::string> keys;
    SortDirection direction;
    uint64_t limit;
    Rows tags;
  };
  const std::vector<Case> cases = {
      // Equal to the greatest kept entry (another scale): refused; the kept row stays.
      {{"1.50", "1.5", "1.500", "1"}, kAsc, 2, {"\"r4\"", "\"r2\""}},
      {{"3.0", "3", "3.00", "2.999"}, kDesc, 2, {"\"r2\"", "\"r1\""}},
      {{"2", "2.0"}, kAsc, 1, {"\"r1\""}},
      // Zero of both signs is one number.
      {{"0", "-0", "-0.0", "0.00"}, kAsc, 1, {"\"r1\""}},
      {{"-0", "0", "-1"}, kDesc, 1, {"\"r1\""}},
      {{"-0.0", "1", "-0", "-1"}, kAsc, 2, {"\"r4\"", "\"r3\""}},
      // Negative numbers, descending and ascending.
      {{"-1.5", "-1.25", "-2", "-1.250"}, kDesc, 2, {"\"r4\"", "\"r2\""}},
      {{"-1.5", "-1.25", "-2", "-1.500"}, kAsc, 2, {"\"r3\"", "\"r1\""}},
      // Coefficients past 64 bits and scales far apart take the general comparison.
      {{"18446744073709551616", "18446744073709551615", "0.0000000000000000000000001", "1"},
       kDesc,
       2,
       {"\"r1\"", "\"r2\""}},
      {{"0.0000000000000000000000001", "1", "0.00000000000000000000000010", "0"},
       kAsc,
       2,
       {"\"r4\"", "\"r3\""}},
      // Other kinds at the boundary order by kind.
      {{"5", "\"a\"", "7", "null", "true", "6"}, kAsc, 2, {"\"r4\"", "\"r5\""}},
      {{"5", "\"a\"", "7", "null", "[1]", "6"}, kDesc, 2, {"\"r5\"", "\"r2\""}},
      {{"5", "-", "7", "-", "4"}, kAsc, 2, {"\"r4\"", "\"r2\""}},
      {{"5", "-", "7", "-", "4"}, kDesc, 2, {"\"r3\"", "\"r1\""}},
  };
  for (const Case& c : cases) {
    const Input rows = tagged(c.keys);
    const std::string at = ::testing::PrintToString(c.keys);
    EXPECT_EQ(tags(run_all(*rows_of(rows, {sort_by({{"col(0)", c.direction}}, c.limit)})->stream)),
              c.tags)
        << at;
    // Two keys, the second constant, order alike.
    EXPECT_EQ(
        tags(run_all(
            *rows_of(rows, {sort_by({{"col(0)", c.direction}, {"1", kAsc}}, c.limit)})->stream)),
        c.tags)
        << at;
  }
}

// One row under its value with the general order of values (absent first), as the heaps had it
// before any shortcut: the reference the limited sorts are held to.
struct GeneralEntry {
  Value key;
  SortDirection direction = SortDirection::Ascending;
  std::string tag;
  static int order(const GeneralEntry& a, const GeneralEntry& b) {
    int c;
    if (a.key.is_absent() || b.key.is_absent()) {
      c = a.key.is_absent() && b.key.is_absent() ? 0 : (a.key.is_absent() ? -1 : 1);
    } else {
      const std::strong_ordering o = Value::compare(a.key, b.key);
      c = o < 0 ? -1 : (o > 0 ? 1 : 0);
    }
    return a.direction == SortDirection::Descending ? -c : c;
  }
};

TEST(LinkerWindower, LimitedSortsMatchTheGeneralOrder) {
  uint32_t state = 11;
  auto next = [&](uint32_t m) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % m;
  };
  // Few distinct numbers in many forms, so ties at the boundary are common.
  auto key = [&]() -> std::string {
    const uint32_t r = next(40);
    if (r == 0) return "-";
    if (r == 1) return "null";
    if (r == 2) return "\"7\"";
    if (r == 3) return "-0";
    const int64_t whole = static_cast<int64_t>(next(9)) - 4;
    std::string text = std::to_string(whole);
    if (r % 3 == 0) text += "." + std::to_string(next(10));
    if (r % 5 == 0) text += text.find('.') == std::string::npos ? ".00" : "0";
    return text;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> keys;
    const uint32_t n = 1 + next(60);
    for (uint32_t i = 0; i < n; ++i) keys.push_back(key());
    const Input rows = tagged(keys);
    for (SortDirection d : {kAsc, kDesc}) {
      for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{5}, uint64_t{n}}) {
        std::vector<GeneralEntry> heap;
        for (const auto& r : rows) {
          GeneralEntry e{r[0] == "-" ? Value::absent() : expr::testing::json(r[0]), d, r[1]};
          if (heap.size() >= limit) {
            if (limit == 0 || GeneralEntry::order(e, heap.front()) >= 0) continue;
            RowHeap<GeneralEntry>::pop(heap);
          }
          RowHeap<GeneralEntry>::push(heap, std::move(e));
        }
        RowHeap<GeneralEntry>::into_sorted(heap);
        Rows expected;
        for (const auto& e : heap) expected.push_back(e.tag);
        EXPECT_EQ(tags(run_all(*rows_of(rows, {sort_by({{"col(0)", d}}, limit)})->stream)),
                  expected)
            << ::testing::PrintToString(keys) << " limit " << limit;
      }
    }
  }
}

// A grouping by one key over many groups: equal numbers in other forms are one group (shown in
// the form met first), texts and numbers of the same digits, null and absent are groups of their
// own; every count as an ordered map keyed by the test's own classes has it.
TEST(LinkerWindower, OneKeyGroupsOverManyKeys) {
  uint32_t state = 5;
  auto next = [&](uint32_t m) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % m;
  };
  Input rows;
  // (class, number) -> (form met first, rows, rows with a present second column)
  std::map<std::pair<int, uint32_t>, std::tuple<std::string, int, int>> expected;
  for (int i = 0; i < 30000; ++i) {
    const uint32_t k = next(6000);
    const uint32_t form = next(8);
    std::string text;
    int cls = 0;
    if (k == 0) {
      text = form < 4 ? "-" : "null";
      cls = form < 4 ? 3 : 4;
    } else if (form < 2) {
      text = "\"" + std::to_string(k) + "\"";
      cls = 1;
    } else if (form < 3) {
      text = "[" + std::to_string(k) + "]";
      cls = 2;
    } else {
      static const char* const kTails[] = {"", ".0", ".00", ".000", "", ""};
      text = std::to_string(k) + kTails[form - 3];
    }
    const bool present = next(3) != 0;
    rows.push_back({text, present ? "1" : "-"});
    auto [it, fresh] = expected.try_emplace({cls, cls == 3 || cls == 4 ? 0 : k}, text, 0, 0);
    ++std::get<1>(it->second);
    if (present) ++std::get<2>(it->second);
  }
  Rows by_every_row;
  Rows by_present;
  for (const auto& [key, g] : expected) {
    const auto& [text, count, present] = g;
    by_every_row.push_back(text + " " + std::to_string(count));
    by_present.push_back(text + " " + std::to_string(present));
  }
  std::sort(by_every_row.begin(), by_every_row.end());
  std::sort(by_present.begin(), by_present.end());
  EXPECT_EQ(sorted(run_all(*batch(rows, {count_by({"col(0)"})}, 97)->stream)), by_every_row);
  EXPECT_EQ(sorted(run_all(*batch(rows, {count_by({"col(0)"}, "col(1)")}, 97)->stream)),
            by_present);
}

// Decimal keys are numbers: equal numbers in other scales and signs of zero are one group shown
// in the form met first, whatever the sign, scale or width of the coefficient (past 64 bits
// too); the same digits at another scale, and texts and nulls, are groups of their own. So too
// for the second key of a pair.
TEST(LinkerWindower, DecimalKeysGroupAsNumbersShownAsMetFirst) {
  struct Case {
    Input rows;
    Rows want;
  };
  const Case cases[] = {
      {{{"1.50"}, {"1.5"}, {"-1.5"}, {"1.500"}, {"-1.50"}}, {"-1.5 2", "1.50 3"}},
      // A zero read with a sign is the plain zero.
      {{{"-0"}, {"0"}, {"0.00"}, {"-0.0"}}, {"0 4"}},
      {{{"0.000"}, {"-0"}}, {"0.000 2"}},
      {{{"125"}, {"12.5"}, {"1.25"}, {"1.250"}, {"\"1.25\""}, {"null"}, {"-"}},
       {"- 1", "\"1.25\" 1", "1.25 2", "12.5 1", "125 1", "null 1"}},
      {{{"18446744073709551616"},
        {"18446744073709551616.000"},
        {"-18446744073709551616.0"},
        {"18446744073709551617"},
        {"1"},
        {"79228162514264337593543950335"},
        {"7922816251426433759354395033.5"},
        {"-79228162514264337593543950335"}},
       {"-18446744073709551616.0 1", "-79228162514264337593543950335 1", "1 1",
        "18446744073709551616 2", "18446744073709551617 1", "79228162514264337593543950335 1",
        "7922816251426433759354395033.5 1"}},
      {{{"0.0000000000000000000000000001"},
        {"0.000000000000000000000000001"},
        {"0.0000000000000000000000000010"}},
       {"0.0000000000000000000000000001 1", "0.000000000000000000000000001 2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(run_all(*batch(c.rows, {count_by({"col(0)"})}, 2)->stream)), sorted(c.want))
        << c.rows.front().front();
    // The same numbers as the second key of a pair, the first read past the row's end (absent).
    Rows paired;
    for (const std::string& w : c.want) paired.push_back("- " + w);
    EXPECT_EQ(sorted(run_all(*batch(c.rows, {count_by({"col(3)", "col(0)"})}, 2)->stream)),
              sorted(paired))
        << c.rows.front().front();
  }
}

// A count grouped by a decimal (alone, or after a text, null or absent first key) keeps its
// groups in an array merged as it fills, and moves them to the hash table when they are few.
// Against the groups a map keyed by the number's normalised digits gives (shown as first met):
// keys nearly all distinct (several merges), few keys (the table from the first merge), distinct
// keys first and repeating later (merges adding to the older groups' counts), fewer rows than the
// first merge takes (merged as the groups leave), each with negatives, signed zeros, mixed
// scales, coefficients past 64 bits, texts of digits, nulls and absent keys, counting every row
// and counting a sometimes absent argument.
TEST(LinkerWindower, DecimalCountGroupsAnswerAsTheirNumbers) {
  uint64_t state = 5;
  auto next = [&](uint64_t m) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 17) % m;
  };
  // The number's digits without trailing fraction zeros, leading zeros or the sign of a zero.
  auto normalised = [](std::string t) {
    if (t.find('.') != std::string::npos) {
      while (t.back() == '0') t.pop_back();
      if (t.back() == '.') t.pop_back();
    }
    const bool negative = t[0] == '-';
    std::string digits = negative ? t.substr(1) : t;
    size_t lead = 0;
    while (lead + 1 < digits.size() && digits[lead] == '0' && digits[lead + 1] != '.') ++lead;
    digits = digits.substr(lead);
    return digits == "0" ? digits : (negative ? "-" : "") + digits;
  };
  auto number = [&](uint64_t v) {
    const uint64_t scale = next(4);
    std::string digits = std::to_string(v);
    if (v != 0 && next(40) == 0) digits += "000000000000000000000";  // past 64 bits
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    std::string t = scale == 0 ? digits : digits.insert(digits.size() - scale, ".");
    if (next(3) == 0) t += (scale == 0 ? "." : "") + std::string(1 + next(2), '0');
    return (next(8) == 0 ? "-" : "") + t;
  };
  const char* const kFirsts[] = {"\"info\"", "\"warn\"", "null", "-"};
  // Rows 0 to `distinct` take keys from a wide range, the rest from the `repeat` first values.
  auto check = [&](size_t rows_count, size_t distinct, uint64_t repeat) {
    Input rows;
    std::map<std::string, std::tuple<std::string, int, int>> one;
    std::map<std::pair<std::string, std::string>, std::tuple<std::string, int, int>> two;
    for (size_t i = 0; i < rows_count; ++i) {
      const uint64_t v = i < distinct ? next(uint64_t{1} << 40) : next(repeat);
      std::string key;
      std::string cls;
      switch (next(50)) {
        case 0: key = cls = "null"; break;
        case 1: key = cls = "-"; break;
        case 2: key = cls = "\"" + std::to_string(v % 100) + "\""; break;
        default:
          key = number(v);
          cls = "n" + normalised(key);
          break;
      }
      // A zero read with a sign is the plain zero.
      const std::string shown = cls == "n0" && key[0] == '-' ? key.substr(1) : key;
      const std::string first = kFirsts[next(4)];
      const bool present = next(5) != 0;
      rows.push_back({key, first, present ? "1" : "-"});
      auto& a = one.try_emplace(cls, shown, 0, 0).first->second;
      auto& b = two.try_emplace({first, cls}, first + " " + shown, 0, 0).first->second;
      for (auto* g : {&a, &b}) {
        ++std::get<1>(*g);
        if (present) ++std::get<2>(*g);
      }
    }
    for (const bool every_row : {true, false}) {
      Rows want_one;
      Rows want_two;
      const int at = every_row ? 1 : 2;
      for (const auto& [k, g] : one) {
        want_one.push_back(std::get<0>(g) + " " +
                           std::to_string(at == 1 ? std::get<1>(g) : std::get<2>(g)));
      }
      for (const auto& [k, g] : two) {
        want_two.push_back(std::get<0>(g) + " " +
                           std::to_string(at == 1 ? std::get<1>(g) : std::get<2>(g)));
      }
      const std::string_view argument = every_row ? "1" : "col(2)";
      EXPECT_EQ(sorted(run_all(*batch(rows, {count_by({"col(0)"}, argument)}, 997)->stream)),
                sorted(want_one))
          << rows_count << " " << distinct << " " << repeat << " " << every_row;
      EXPECT_EQ(
          sorted(run_all(*batch(rows, {count_by({"col(1)", "col(0)"}, argument)}, 997)->stream)),
          sorted(want_two))
          << rows_count << " " << distinct << " " << repeat << " " << every_row;
    }
  };
  check(150000, 150000, 0);
  check(100000, 0, 200);
  check(200000, 40000, 200);
  check(1000, 1000, 0);
}

// Small decimals as a partial grouping by value meets them (thousandths below 2^23 written with
// three decimals or fewer, so that equal numbers come in several forms), nearly all distinct so
// that the groups are merged many times: alone, after a level, with negatives among them, and
// over values spaced so that whole digits of the numbers are alike. Every group's count and
// first form against an ordered map keyed by the number in thousandths.
TEST(LinkerWindower, SmallDecimalCountGroupsAnswerAsTheirNumbers) {
  uint64_t state = 17;
  auto next = [&](uint64_t m) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 17) % m;
  };
  // Thousandths as text: three decimals, or fewer when they end in zeros (4.5 for 4.500).
  auto text = [&](int64_t v) {
    const uint64_t a = static_cast<uint64_t>(v < 0 ? -v : v);
    std::string t = std::to_string(a / 1000);
    std::string fraction = std::to_string(a % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    size_t keep = 3;
    if (next(2) == 0) {
      while (keep > 0 && fraction[keep - 1] == '0') --keep;
    }
    if (keep > 0) t += "." + fraction.substr(0, keep);
    return (v < 0 ? "-" : "") + t;
  };
  const char* const kLevels[] = {"\"Error\"", "\"Warning\"", "-"};
  auto check = [&](size_t rows_count, bool negatives, uint64_t spacing) {
    Input rows;
    std::map<int64_t, std::pair<std::string, int>> one;
    std::map<std::pair<std::string, int64_t>, std::pair<std::string, int>> two;
    for (size_t i = 0; i < rows_count; ++i) {
      int64_t v = static_cast<int64_t>(next((uint64_t{1} << 23) / spacing) * spacing + next(3));
      if (next(20) == 0) v = static_cast<int64_t>(next(2000)) * 1000;  // whole numbers, repeated
      if (negatives && v != 0 && next(4) == 0) v = -v;
      const std::string key = text(v);
      const std::string level = kLevels[next(3)];
      rows.push_back({key, level});
      ++one.try_emplace(v, key, 0).first->second.second;
      ++two.try_emplace({level, v}, level + " " + key, 0).first->second.second;
    }
    Rows want_one;
    Rows want_two;
    for (const auto& [v, g] : one) want_one.push_back(g.first + " " + std::to_string(g.second));
    for (const auto& [k, g] : two) want_two.push_back(g.first + " " + std::to_string(g.second));
    EXPECT_EQ(sorted(run_all(*batch(rows, {count_by({"col(0)"})}, 997)->stream)),
              sorted(want_one))
        << rows_count << " " << negatives << " " << spacing;
    EXPECT_EQ(sorted(run_all(*batch(rows, {count_by({"col(1)", "col(0)"})}, 997)->stream)),
              sorted(want_two))
        << rows_count << " " << negatives << " " << spacing;
  };
  check(300000, false, 1);
  check(200000, true, 1);
  check(200000, false, 4096);
  check(5000, false, 1);
}

// Windowed counts by a decimal, in windows from one row to past the first merge, with keys of
// three widths (thousandths; whole numbers of about 50 bits at scales 0 to 3; numbers past 64
// bits), each written in several forms, so that a window's groups are put in key order by each
// of the sort's ways and leave walked straight from the rows or after a merge. Every window's
// groups, counts and first forms against a map per window, the windows in their order; and a
// stop after some rows ends the stream with exactly those rows.
TEST(LinkerWindower, WindowedDecimalCountsAnswerAsTheirNumbersInEveryWindow) {
  uint64_t state = 29;
  auto next = [&](uint64_t m) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 11) % m;
  };
  // The coefficient `v` at `scale` as text, maybe with trailing zeros or a sign; and its class,
  // the digits with trailing fraction zeros dropped.
  auto text = [&](uint64_t v, uint64_t scale, const std::string& tail) {
    std::string digits = std::to_string(v) + tail;
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    std::string t = scale == 0 ? digits : digits.insert(digits.size() - scale, ".");
    if (next(4) == 0) t += (scale == 0 ? "." : "") + std::string(1 + next(2), '0');
    return (v != 0 && next(6) == 0 ? "-" : "") + t;
  };
  auto normalised = [](std::string t) {
    if (t.find('.') != std::string::npos) {
      while (t.back() == '0') t.pop_back();
      if (t.back() == '.') t.pop_back();
    }
    return t;
  };
  const size_t kWindows[] = {1, 3, 17, 1000, 70000, 2};
  for (int width = 0; width < 3; ++width) {
    Input rows;
    std::vector<std::pair<std::string, std::map<std::string, std::pair<std::string, int>>>> want;
    for (size_t w = 0; w < std::size(kWindows); ++w) {
      want.emplace_back(std::to_string(w), std::map<std::string, std::pair<std::string, int>>{});
      // Few distinct keys in the long window, so that its merges add to older groups.
      const uint64_t distinct = kWindows[w] > 10000 ? 30000 : 1000000;
      for (size_t i = 0; i < kWindows[w]; ++i) {
        const uint64_t pick = next(distinct);
        std::string key;
        switch (width) {
          case 0: key = text(pick * 97 % (uint64_t{1} << 23), 3, ""); break;
          case 1: key = text((pick << 30) + pick, next(4), ""); break;
          default: key = text(pick + 1, 0, "000000000000000000000"); break;
        }
        rows.push_back({std::to_string(w), key});
        auto& g = want.back().second.try_emplace(normalised(key), key, 0).first->second;
        ++g.second;
      }
    }
    std::vector<Rows> by_window(want.size());
    for (const std::string& r :
         run_all(*batch(rows, {windowed_count("col(0)", {"col(1)"})})->stream)) {
      const size_t w = std::stoul(r.substr(0, r.find(' ')));
      ASSERT_LT(w, by_window.size()) << r;
      // Each window's rows leave together, after every row of the window before.
      for (size_t later = w + 1; later < by_window.size(); ++later) {
        ASSERT_TRUE(by_window[later].empty()) << width << " " << r;
      }
      by_window[w].push_back(r);
    }
    for (size_t w = 0; w < want.size(); ++w) {
      Rows expected;
      for (const auto& [cls, g] : want[w].second) {
        expected.push_back(want[w].first + " " + g.first + " " + std::to_string(g.second));
      }
      EXPECT_EQ(sorted(by_window[w]), sorted(expected)) << "width " << width << " window " << w;
    }
    for (const size_t stop_after : {size_t{1}, size_t{5}, size_t{1500}}) {
      auto l = batch(rows, {windowed_count("col(0)", {"col(1)"})});
      Collect sink;
      sink.stop_after = stop_after;
      Result<StreamStep> s = StreamStep::Continue;
      while (s && *s == StreamStep::Continue) s = l->stream->run_step(sink);
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, StreamStep::Stop) << width << " " << stop_after;
      EXPECT_EQ(sink.rows.size(), stop_after) << width;
    }
  }
}

// A grouping by two keys: each pair of keys is one group when both keys are, as for one key
// (numbers in other forms one value, shown in the form met first; a text of the same digits, null
// and absent values of their own; texts past 24 bytes), whichever key differs; a key read past
// the row's end is absent. Every count as an ordered map keyed by the test's own classes has it.
TEST(LinkerWindower, TwoKeyGroupsAnswerAsTheirPairs) {
  uint32_t state = 11;
  auto next = [&](uint32_t m) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % m;
  };
  // One key's form and class: (class, number), class 0 numbers, 1 texts, 2 null, 3 absent.
  auto key = [&](uint32_t k, uint32_t form) -> std::pair<std::string, std::pair<int, uint32_t>> {
    static const char* const kTails[] = {"", ".0", ".000"};
    if (k == 0) return {form < 3 ? "-" : "null", {form < 3 ? 3 : 2, 0}};
    if (form < 2) {
      const std::string pad = form == 0 ? std::string(30, 'p') : "";
      return {"\"" + pad + std::to_string(k) + "\"", {form == 0 ? 4 : 1, k}};
    }
    return {std::to_string(k) + kTails[form % 3], {0, k}};
  };
  Input rows;
  std::map<std::pair<std::pair<int, uint32_t>, std::pair<int, uint32_t>>,
           std::pair<std::string, int>>
      expected;
  std::map<std::pair<int, uint32_t>, std::pair<std::string, int>> by_first;
  for (int i = 0; i < 20000; ++i) {
    auto [first, first_class] = key(next(40), next(6));
    auto [second, second_class] = key(next(300), next(6));
    rows.push_back({first, second});
    ++expected.try_emplace({first_class, second_class}, first + " " + second, 0)
          .first->second.second;
    ++by_first.try_emplace(first_class, first, 0).first->second.second;
  }
  Rows counts;
  Rows past_end;
  for (const auto& [k, g] : expected) counts.push_back(g.first + " " + std::to_string(g.second));
  for (const auto& [k, g] : by_first)
    past_end.push_back(g.first + " - " + std::to_string(g.second));
  EXPECT_EQ(sorted(run_all(*batch(rows, {count_by({"col(0)", "col(1)"})}, 97)->stream)),
            sorted(counts));
  EXPECT_EQ(sorted(run_all(*batch(rows, {count_by({"col(0)", "col(5)"})}, 97)->stream)),
            sorted(past_end));
}

// Texts of every length up to 40 that differ from one another in one byte are groups of their
// own, each counted twice, shown in its first form.
TEST(LinkerWindower, OneKeyTextsDifferingInOneByte) {
  std::vector<std::string> texts;
  for (size_t len = 0; len <= 40; ++len) {
    std::string base(len, 'k');
    texts.push_back(base);
    for (size_t i = 0; i < len; ++i) {
      std::string changed = base;
      changed[i] = 'q';
      texts.push_back(changed);
    }
  }
  Input rows;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& t : texts) rows.push_back({"\"" + t + "\""});
  }
  Rows expected;
  for (const std::string& t : texts) expected.push_back("\"" + t + "\" 2");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted(run_all(*batch(rows, {count_by({"col(0)"})})->stream)), expected);
}

// ---- grouped limits -------------------------------------------------------------------------

const Input kKeyed = {{"\"x\"", "1"}, {"\"y\"", "2"}, {"\"x\"", "3"},
                      {"\"x\"", "4"}, {"\"y\"", "5"}, {"\"y\"", "6"}};

Block grouped_limit(std::vector<std::string_view> keys, uint64_t limit, SortDirection d) {
  GroupedLimitBlock b;
  for (auto k : keys) b.key.push_back(ex(k));
  b.value.push_back(ex("col(1)"));
  b.limit = limit;
  b.direction = d;
  return b;
}

TEST(LinkerWindower, AscendingGroupedLimitPassesRowsAsTheyArrive) {
  auto l = rows_of(kKeyed, {grouped_limit({"col(0)"}, 2, kAsc)});
  Watch sink(&l->handed_out);
  ASSERT_TRUE(l->stream->run_to_completion(sink));
  EXPECT_EQ(sink.inner.rows, (Rows{"\"x\" 1", "\"y\" 2", "\"x\" 3", "\"y\" 5"}));
  EXPECT_EQ(sink.seen_at, (std::vector<int>{1, 2, 3, 5}));
  // A stop answered while the rows arrive ends the stream.
  auto stopped = rows_of(kKeyed, {grouped_limit({"col(0)"}, 2, kAsc)});
  Collect s;
  s.stop_after = 1;
  auto step = stopped->stream->run_step(s);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, StreamStep::Stop);
  EXPECT_EQ(*stopped->stream->run_step(s), StreamStep::Finished);
  EXPECT_EQ(stopped->handed_out, 1);
  EXPECT_EQ(s.rows, (Rows{"\"x\" 1"}));
}

TEST(LinkerWindower, DescendingGroupedLimitKeepsAndReverses) {
  auto l = rows_of(kKeyed, {grouped_limit({"col(0)"}, 2, kDesc)});
  Watch sink(&l->handed_out);
  ASSERT_TRUE(l->stream->run_to_completion(sink));
  EXPECT_EQ(sink.seen_at, (std::vector<int>{6, 6, 6, 6}));
  // Each key's rows leave together, last kept first; the keys in table order.
  Rows got = sink.inner.rows;
  ASSERT_EQ(got.size(), 4u);
  if (got[0] != "\"x\" 3") std::rotate(got.begin(), got.begin() + 2, got.end());
  EXPECT_EQ(got, (Rows{"\"x\" 3", "\"x\" 1", "\"y\" 5", "\"y\" 2"}));
}

TEST(LinkerWindower, GroupedLimitEdges) {
  for (SortDirection d : {kAsc, kDesc}) {
    auto all = rows_of(kKeyed, {grouped_limit({}, 2, d)});
    Rows expected = d == kAsc ? Rows{"1", "2"} : Rows{"2", "1"};
    EXPECT_EQ(run_all(*all->stream), expected);
    auto zero = rows_of(kKeyed, {grouped_limit({"col(0)"}, 0, d)});
    EXPECT_TRUE(run_all(*zero->stream).empty());
  }
}

// ---- against a plain reference ----------------------------------------------------------------

// Random rows [window key, group key, value]: keys small, with nulls and absent values; the values
// distinct, so an order that ends with them has no ties.
Input random_rows(uint32_t seed, size_t n) {
  uint32_t state = seed;
  auto next = [&](uint32_t m) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % m;
  };
  auto key = [&](uint32_t m) -> std::string {
    const uint32_t r = next(m + 2);
    if (r == m) return "-";
    if (r == m + 1) return "null";
    return std::to_string(r);
  };
  Input rows;
  std::vector<int> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<int>(i);
  for (size_t i = n; i > 1; --i) std::swap(values[i - 1], values[next(static_cast<uint32_t>(i))]);
  std::string window = "0";
  for (size_t i = 0; i < n; ++i) {
    if (next(5) == 0) window = key(3);
    rows.push_back({window, key(4), std::to_string(values[i])});
  }
  return rows;
}

// The runs of equal window keys, in order.
std::vector<Input> windows_of(const Input& rows) {
  std::vector<Input> out;
  for (const auto& r : rows) {
    if (out.empty() || out.back().back()[0] != r[0]) out.emplace_back();
    out.back().push_back(r);
  }
  return out;
}

// Splits emitted rows into runs of their first column (consecutive windows differ in it) and
// sorts each run.
std::vector<Rows> runs_sorted(const Rows& rows) {
  std::vector<Rows> out;
  std::string last;
  for (const auto& r : rows) {
    const std::string head = r.substr(0, r.find(' '));
    if (out.empty() || head != last) out.emplace_back();
    out.back().push_back(r);
    last = head;
  }
  for (auto& run : out) std::sort(run.begin(), run.end());
  return out;
}

TEST(LinkerWindower, MatchesAPlainReference) {
  for (uint32_t seed : {1u, 7u, 42u}) {
    const Input rows = random_rows(seed, 400);
    const std::vector<Input> windows = windows_of(rows);
    // Windowed grouping: an ordered map per window.
    std::vector<Rows> expected_groups;
    for (const Input& w : windows) {
      std::map<std::string, std::pair<int, long>> groups;
      for (const auto& r : w) {
        auto& g = groups[r[1]];
        ++g.first;
        g.second += std::stol(r[2]);
      }
      Rows out;
      for (const auto& [k, g] : groups) {
        out.push_back(w[0][0] + " " + k + " " + std::to_string(g.first) + " " +
                      std::to_string(g.second));
      }
      std::sort(out.begin(), out.end());
      expected_groups.push_back(out);
    }
    WindowedGroupingBlock grouping;
    grouping.windowed_key = ex("col(0)");
    grouping.other_key.push_back(ex("col(1)"));
    grouping.group = reducer({reduction(K::Count, "col(2)"), reduction(K::Sum, "col(2)")});
    EXPECT_EQ(runs_sorted(run_all(*batch(rows, {grouping}, 7)->stream)), expected_groups) << seed;

    // Windowed sort by (group key ascending, value descending), with and without a limit: a
    // stable sort of each window.
    auto less = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
      const Value ka = a[1] == "-" ? Value::absent() : expr::testing::json(a[1]);
      const Value kb = b[1] == "-" ? Value::absent() : expr::testing::json(b[1]);
      const int c = sort_value_order(ka, kb, kAsc);
      if (c != 0) return c < 0;
      return std::stoi(a[2]) > std::stoi(b[2]);
    };
    for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
      Rows expected;
      for (Input w : windows) {
        std::stable_sort(w.begin(), w.end(), less);
        if (limit && w.size() > *limit) w.resize(*limit);
        for (const auto& r : w) expected.push_back(r[0] + " " + r[1] + " " + r[2]);
      }
      WindowedSortBlock sort{3, ex("col(0)"), {}, limit};
      sort.other_key.push_back(SortKey{ex("col(1)"), kAsc});
      sort.other_key.push_back(SortKey{ex("col(2)"), kDesc});
      EXPECT_EQ(run_all(*batch(rows, {sort}, 5)->stream), expected) << seed;
      // One key, the distinct values.
      Rows by_value;
      for (Input w : windows) {
        std::stable_sort(w.begin(), w.end(), [](const auto& a, const auto& b) {
          return std::stoi(a[2]) < std::stoi(b[2]);
        });
        if (limit && w.size() > *limit) w.resize(*limit);
        for (const auto& r : w) by_value.push_back(r[0] + " " + r[1] + " " + r[2]);
      }
      WindowedSortBlock single{3, ex("col(0)"), {}, limit};
      single.other_key.push_back(SortKey{ex("col(2)"), kAsc});
      EXPECT_EQ(run_all(*batch(rows, {single}, 5)->stream), by_value) << seed;
    }
  }
}

}  // namespace
}  // namespace oskel::queries
