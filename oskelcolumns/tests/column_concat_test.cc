// Concatenated column spans: rows source after source, document columns at their shifted rows,
// kept id ranges, and the faults of sources whose key columns or counts do not agree.

#include "oskel/columns/write/column_concat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oskel/columns/encodings/delta_numeric.h"
#include "oskel/columns/read/chunk/column_value_sources.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "support/chunk_runs.h"
#include "support/column_spans.h"

namespace oskel::columns {
namespace {

using namespace testing;

// The runs of the column at `path` of a span of `rows` rows.
std::vector<std::string> runs_of(const bytes::ColumnSpanHandle& span, const ColumnPath& path,
                                 std::uint64_t rows) {
  ColumnSpanReadContext context(span);
  auto column = context.resolve_logical_column(path);
  if (!column) return {"error: " + column.error().message()};
  const ColumnDescriptor* descriptor = nullptr;
  if ((*column)->single()) descriptor = &(*column)->single()->descriptor;
  if ((*column)->merged() && (*column)->merged()->exact) descriptor = &*(*column)->merged()->exact;
  if (descriptor == nullptr) return {"missing"};
  const RowMask mask = RowMask::all(rows);
  return drain(open_column_chunk_source(*descriptor, context, mask));
}

// The target span of a concatenation, written as generation 0 writes its spans.
struct Target {
  std::optional<bytes::ColumnSpanHandle> span;
  std::uint64_t rows = 0;
};
Target write_target(const fs::path& file, RecordColumns columns) {
  Target out;
  out.rows = columns.row_count();
  auto b = begin_span(file);
  PresenceDedupTable dedup;
  auto written = write_record_columns(std::move(columns), b, dedup);
  if (!written) ADD_FAILURE() << written.error().full_message();
  out.span = finish_span(std::move(b), file);
  return out;
}

std::vector<Record> records(std::uint64_t from_time, int count, const std::string& doc_prefix) {
  std::vector<Record> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(Record{static_cast<std::uint64_t>(i), from_time + static_cast<std::uint64_t>(i),
                         "{" + doc_prefix + std::to_string(i) + "}"});
  }
  return out;
}

TEST(ColumnConcat, RowsFollowSourceAfterSourceAndColumnsShiftWithThem) {
  TempDir dir;
  // Five rows with only `a`, then seven with `a` and `b`.
  bytes::ColumnSpanHandle first = write_records(dir.file("1.cols"), records(100, 5, "\"a\":"));
  bytes::ColumnSpanHandle second =
      write_records(dir.file("2.cols"), records(200, 7, "\"a\":\"s\",\"b\":"));
  const ConcatSource sources[] = {{&first}, {&second}};
  auto columns = concat_span_columns(sources);
  ASSERT_TRUE(columns) << columns.error().cause.full_message();
  Target t = write_target(dir.file("t.cols"), std::move(*columns));
  ASSERT_EQ(t.rows, 12u);
  EXPECT_EQ(runs_of(*t.span, ColumnPath::user({"b"}), t.rows),
            (std::vector<std::string>{"5+1=0", "6+1=1", "7+1=2", "8+1=3", "9+1=4", "10+1=5",
                                      "11+1=6"}));
  // Numbers then strings: one text column holding both.
  const std::vector<std::string> a = runs_of(*t.span, ColumnPath::user({"a"}), t.rows);
  ASSERT_EQ(a.size(), 6u) << ::testing::PrintToString(a);
  EXPECT_EQ(a[0], "0+1=0");
  EXPECT_EQ(a[4], "4+1=4");
  EXPECT_EQ(a[5], "5+7=\"s\"");
  std::vector<std::string> times = runs_of(*t.span, ColumnPath::system("timestamp"), t.rows);
  EXPECT_EQ(times.front(), "0+1=100");
  EXPECT_EQ(times.back(), "11+1=206");
  EXPECT_EQ(runs_of(*t.span, ColumnPath::system("sequence"), t.rows)[5], "5+1=0");
}

// A source truncated to part of its ids gives only the rows inside the kept range; sources
// whose kept rows are none give an empty result, which has no rows to write.
TEST(ColumnConcat, KeptRangesChooseOneStretchOfEachSource) {
  TempDir dir;
  bytes::ColumnSpanHandle first = write_records(dir.file("1.cols"), records(100, 5, "\"a\":"));
  bytes::ColumnSpanHandle second = write_records(dir.file("2.cols"), records(200, 4, "\"b\":"));
  // Rows 1 .. 3 of the first (ids of times 101 .. 103), everything of the second.
  const ConcatSource sources[] = {{&first, make_u128(101, 0), make_u128(103, 5)}, {&second}};
  auto columns = concat_span_columns(sources);
  ASSERT_TRUE(columns) << columns.error().cause.full_message();
  Target t = write_target(dir.file("t.cols"), std::move(*columns));
  ASSERT_EQ(t.rows, 7u);
  EXPECT_EQ(runs_of(*t.span, ColumnPath::user({"a"}), t.rows),
            (std::vector<std::string>{"0+1=1", "1+1=2", "2+1=3"}));
  EXPECT_EQ(runs_of(*t.span, ColumnPath::user({"b"}), t.rows),
            (std::vector<std::string>{"3+1=0", "4+1=1", "5+1=2", "6+1=3"}));

  const ConcatSource none[] = {{&first, make_u128(900, 0), make_u128(901, 0)}};
  auto empty = concat_span_columns(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->row_count(), 0u);
}

// Key columns that do not agree with the statistics fail with the source's position.
TEST(ColumnConcat, SourcesWhoseKeysDoNotAgreeFail) {
  TempDir dir;
  bytes::ColumnSpanHandle good = write_records(dir.file("good.cols"), records(1, 3, "\"a\":"));
  auto numbers = [](std::uint64_t n) {
    RleValueBuffer values;
    for (std::uint64_t i = 0; i < n; ++i) values.push_u64(i == 0 ? 50 : 1);
    return encode_numbers(std::move(values), n, std::nullopt, Decimal::from_u64(50),
                          Decimal::from_u64(50 + n - 1), true, Monotonicity::WeaklyIncreasing);
  };
  struct Case {
    std::uint64_t timestamps, sequences;
    bool statistics;
    std::string message;
  };
  const Case cases[] = {
      {10, 9, true, "expected 10 `sequence(id())` values but found 9"},
      // More values than rows is refused by the column's reader itself.
      {10, 11, true, "corrupted run ending at 11 is past the column's underlying count of 10"},
      {9, 10, true, "expected 10 `timestamp(id())` values but found 9"},
      {10, 10, false, "missing `sys_statistics` column"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = dir.file("bad" + std::to_string(n++) + ".cols");
    auto b = begin_span(file);
    PresenceDedupTable dedup;
    EncodedColumnData ts = numbers(c.timestamps);
    EncodedColumnData seq = numbers(c.sequences);
    ASSERT_TRUE(b.write_columns(ColumnPath::system("timestamp"), ts.column(), dedup));
    ASSERT_TRUE(b.write_columns(ColumnPath::system("sequence"), seq.column(), dedup));
    if (c.statistics) {
      ASSERT_TRUE(b.write_marker_column(ColumnPath::system("statistics"), 10, 0));
    } else {
      EncodedColumnData other = numbers(1);
      ASSERT_TRUE(b.write_columns(ColumnPath::system("other"), other.column(), dedup));
    }
    bytes::ColumnSpanHandle bad = finish_span(std::move(b), file);
    const ConcatSource sources[] = {{&good}, {&bad}};
    auto columns = concat_span_columns(sources);
    ASSERT_FALSE(columns) << c.message;
    EXPECT_EQ(columns.error().cause.message(), c.message);
    EXPECT_EQ(columns.error().source, std::optional<std::size_t>(1));
  }
}

// A key column of differences is added up a run at a time where the run's last sum is in range,
// else row by row: a run that overflows, or leaves 64 bits or goes below zero part way, fails as
// the rows one by one do, and one that stays in range gives every sum.
TEST(ColumnConcat, KeyDifferencesAddUpAsRowByRow) {
  TempDir dir;
  constexpr std::uint64_t kTop = UINT64_MAX;
  const Decimal above_64_bits = *Decimal::from_parts(u128{1} << 70, 0, false);
  struct Case {
    std::vector<Decimal> deltas;  // 10 rows' sequences: the first value, then differences
    Decimal maximum;              // the declared bound (above 64 bits: not the dense form)
    std::string message;          // the failure, or empty
    std::vector<std::string> runs;
  };
  const auto run = [](std::uint64_t first, Decimal step, int n) {
    std::vector<Decimal> out{Decimal::from_u64(first)};
    out.insert(out.end(), n, step);
    return out;
  };
  const std::string incompatible = "incompatible `sequence(id())` value";
  const Case cases[] = {
      // Dense, in 64-bit arithmetic: kTop - 20 + 3 per row stays in range; kTop - 10 overflows.
      {run(kTop - 20, Decimal::from_u64(2), 9), Decimal::from_u64(kTop), "", {}},
      {run(kTop - 10, Decimal::from_u64(3), 9),
       Decimal::from_u64(kTop),
       detail::delta_overflow().message(),
       {}},
      // Differences of any size: past 2^64 at the fourth row, below zero at the sixth.
      {run(kTop - 10, Decimal::from_u64(3), 9), above_64_bits, incompatible, {}},
      {run(5, Decimal::from_i64(-1), 9), Decimal::from_u64(5), incompatible, {}},
      {run(kTop - 30, Decimal::from_u64(3), 9), above_64_bits, "", {}},
      {run(50, Decimal::from_i64(-5), 9), Decimal::from_u64(50), "", {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const fs::path file = dir.file("keys" + std::to_string(n++) + ".cols");
    auto b = begin_span(file);
    PresenceDedupTable dedup;
    RleValueBuffer times, sequences;
    for (int i = 0; i < 10; ++i) times.push_u64(i == 0 ? 100 : 1);
    for (const Decimal& d : c.deltas) sequences.push(d);
    EncodedColumnData ts =
        encode_numbers(std::move(times), 10, std::nullopt, Decimal::from_u64(100),
                       Decimal::from_u64(109), true, Monotonicity::StrictlyIncreasing);
    EncodedColumnData seq = encode_numbers(std::move(sequences), 10, std::nullopt, Decimal(),
                                           c.maximum, true, Monotonicity::Unspecified);
    ASSERT_TRUE(b.write_columns(ColumnPath::system("timestamp"), ts.column(), dedup));
    ASSERT_TRUE(b.write_columns(ColumnPath::system("sequence"), seq.column(), dedup));
    ASSERT_TRUE(b.write_marker_column(ColumnPath::system("statistics"), 10, 0));
    bytes::ColumnSpanHandle span = finish_span(std::move(b), file);
    const ConcatSource sources[] = {{&span}};
    auto columns = concat_span_columns(sources);
    if (!c.message.empty()) {
      ASSERT_FALSE(columns);
      EXPECT_EQ(columns.error().cause.message(), c.message);
      continue;
    }
    ASSERT_TRUE(columns) << columns.error().cause.message();
    // Every sum, as the concatenated sequence column holds it.
    std::vector<std::string> want;
    i128 x = 0;
    for (std::size_t i = 0; i < c.deltas.size(); ++i) {
      x += static_cast<i128>(c.deltas[i].coefficient()) * (c.deltas[i].negative() ? -1 : 1);
      want.push_back(std::to_string(i) +
                     "+1=" + Decimal::from_u128(static_cast<u128>(x))->to_string());
    }
    Target t = write_target(dir.file("out" + std::to_string(n) + ".cols"), std::move(*columns));
    EXPECT_EQ(runs_of(*t.span, ColumnPath::system("sequence"), t.rows), want);
  }
}

}  // namespace
}  // namespace oskel::columns
