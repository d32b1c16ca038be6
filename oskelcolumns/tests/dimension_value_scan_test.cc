/*
 * Runs scan_logical_column_distinct over in-memory columns and checks which distinct values arrive
 * as rows, when reading stops and which errors come back. Column supplies either a run source or a
 * dictionary cursor, and TextSink, placed behind a SearchRowSink, records the rows as text. The
 * SearchRowSink holds the limit and the counter, so a test that scans several spans passes the
 * same one to each scan. The log shared with the run source shows afterwards how many fills took
 * place.
 */
#include "oskel/columns/read/dimension/dimension_value_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_sources.h"

namespace oskel::columns {
namespace {

using testing::ListRunSource;
using testing::SourceLog;
using testing::TestTask;
using testing::TextRun;

class TextSink final : public value::RowSink {
 public:
  Result<RowAnswer> push_row(std::span<const value::Value> row) override {
    rows.push_back(testing::show_row(row));
    // The row is stored before this check, so the size is at least 1 and the default stop_after of
    // 0 never stops the scan. With 2, the second row is kept and answered with Stop.
    return rows.size() == stop_after ? RowAnswer::Stop : RowAnswer::Continue;
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    return fail(Error::generic("unexpected frame"));
  }
  std::vector<std::string> rows;
  std::size_t stop_after = 0;
};

class Dictionary final : public DictionaryDistinctValues {
 public:
  // Keeps a pointer to the caller's strings, so the Column that owns them has to outlive this
  // cursor.
  explicit Dictionary(const std::vector<std::string>& texts) : texts_(&texts) {}
  std::optional<value::Value> next() override {
    if (next_ == texts_->size()) return std::nullopt;
    return value::Value::str_view((*texts_)[next_++], false);
  }

 private:
  const std::vector<std::string>* texts_;
  std::size_t next_ = 0;
};

struct Column final : DimensionColumn {
  std::vector<TextRun> runs;
  std::vector<std::string> dictionary;
  bool dictionary_encoded = false;
  std::size_t batch = 2;
  int fail_at = 0;
  std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();

  bool has_dictionary_distinct() const override { return dictionary_encoded; }
  Result<std::unique_ptr<DictionaryDistinctValues>> dictionary_distinct(const RowMask&) override {
    return std::unique_ptr<DictionaryDistinctValues>(std::make_unique<Dictionary>(dictionary));
  }
  Result<BoxedRunSource> open_run_source(const RowMask&) override {
    return BoxedRunSource(std::make_unique<ListRunSource>(runs, batch, log, fail_at));
  }
};

// Each text becomes its own run of one row, numbered from 0. Equal neighbours stay separate runs,
// so dropping repeats is left to the scan.
std::vector<TextRun> runs_of(std::initializer_list<const char*> texts) {
  std::vector<TextRun> out;
  std::uint64_t at = 0;
  for (const char* t : texts) out.push_back({at++, 1, t});
  return out;
}

TEST(DimensionValueScan, EachValueOncePerSpanUnderTheSharedLimit) {
  TestTask t;
  TextSink rows;
  SearchRowSink sink(3, rows);
  Column span1;
  span1.runs = runs_of({"a", "b", "a", "a", "c", "b", "d", "e"});
  ASSERT_TRUE(scan_logical_column_distinct(t.task, &span1, RowMask::all(8), sink));
  // The fourth distinct value finds the counter at the limit: it sets the flag, the sink is not
  // called, and the scan stops reading.
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"[a]", "[b]", "[c]"}));
  EXPECT_TRUE(sink.stopped());
  // The refused d is counted too: a, b, c and d make 4, and e would have made 5.
  EXPECT_EQ(sink.counter(), 4u);
  // A later span finds the shared counter at the limit already.
  Column span2;
  span2.runs = runs_of({"x", "y"});
  ASSERT_TRUE(scan_logical_column_distinct(t.task, &span2, RowMask::all(2), sink));
  EXPECT_TRUE(sink.stopped());
  EXPECT_EQ(rows.rows.size(), 3u);
  // One fill still happens, since the limit is noticed only when a value reaches the sink.
  EXPECT_EQ(span2.log->fills, 1);
}

TEST(DimensionValueScan, ValuesRepeatAcrossSpansAndMissingColumnsGiveNothing) {
  TestTask t;
  TextSink rows;
  SearchRowSink sink(100, rows);
  ASSERT_TRUE(scan_logical_column_distinct(t.task, nullptr, RowMask::all(8), sink));
  for (int span = 0; span < 2; ++span) {
    Column c;
    c.runs = runs_of({"a", "a", "b"});
    ASSERT_TRUE(scan_logical_column_distinct(t.task, &c, RowMask::all(3), sink));
  }
  // Seen values are remembered per scan, not in the sink, so the second span reports a and b
  // again.
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"[a]", "[b]", "[a]", "[b]"}));
}

TEST(DimensionValueScan, LimitZeroStopsAtTheFirstValueWithoutARow) {
  TestTask t;
  TextSink rows;
  SearchRowSink sink(0, rows);
  Column c;
  c.runs = runs_of({"a", "b"});
  ASSERT_TRUE(scan_logical_column_distinct(t.task, &c, RowMask::all(2), sink));
  EXPECT_TRUE(sink.stopped());
  EXPECT_TRUE(rows.rows.empty());
}

TEST(DimensionValueScan, DictionaryColumnsAnswerFromTheDictionary) {
  TestTask t;
  TextSink rows;
  rows.stop_after = 2;
  SearchRowSink sink(100, rows);
  Column c;
  c.dictionary_encoded = true;
  c.dictionary = {"zeta", "alpha", "mid"};
  ASSERT_TRUE(scan_logical_column_distinct(t.task, &c, RowMask::all(2), sink));
  // Rows keep the dictionary's order, unsorted, and the stop comes from TextSink at its second
  // row, far below the limit of 100.
  EXPECT_EQ(rows.rows, (std::vector<std::string>{"[zeta]", "[alpha]"}));
  EXPECT_TRUE(sink.stopped());
  EXPECT_EQ(c.log->fills, 0);
}

TEST(DimensionValueScan, FailuresOfTheRunsAndTheTaskAreReturned) {
  TestTask t;
  TextSink rows;
  SearchRowSink sink(100, rows);
  Column c;
  c.runs = runs_of({"a", "b", "c"});
  c.fail_at = 2;
  auto refill = scan_logical_column_distinct(t.task, &c, RowMask::all(3), sink);
  ASSERT_FALSE(refill);
  EXPECT_EQ(refill.error(), testing::source_failure(2));
  // Rows delivered before the failing refill, here a and b, stay in the sink.
  EXPECT_EQ(rows.rows.size(), 2u);

  // The next column has no failure set, so its error can only come from the cancelled task.
  t.runtime.token().cancel();
  Column d;
  d.runs = runs_of({"a"});
  auto cancelled = scan_logical_column_distinct(t.task, &d, RowMask::all(1), sink);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().root().category(), ErrorCategory::kCancelled);
}

}  // namespace
}  // namespace oskel::columns
