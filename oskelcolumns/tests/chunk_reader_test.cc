// The chunk reader's paths around the projection: columns without values, failing sources, a
// consumer that stops or fails, cancellation, and masks that select nothing.

#include "oskel/columns/read/chunk/chunk_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_sources.h"

namespace oskel::columns {
namespace {

using testing::ListRunSource;
using testing::RecordingConsumer;
using testing::SourceLog;
using testing::TestTask;
using testing::TextRun;

// One column of a read: its runs, how many a fill yields, which fill fails, and whether its
// expression fails to evaluate.
struct Column {
  std::vector<TextRun> runs;
  std::size_t batch = 128;
  int fail_at = 0;
  bool evaluation_fails = false;
  std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
};

Error evaluation_failure() { return Error::generic("corrupt column stream"); }

struct Reader {
  TestTask t;
  std::vector<Column> columns;
  int evaluations = 0;

  Result<bool> read(const RowMask& mask, RecordingConsumer& consumer) {
    std::vector<std::size_t> exprs(columns.size());
    for (std::size_t i = 0; i < exprs.size(); ++i) exprs[i] = i;
    auto evaluate = [&](const std::size_t& i, const RowMask&) -> Result<BoxedRunSource> {
      ++evaluations;
      if (columns[i].evaluation_fails) return fail(evaluation_failure());
      return BoxedRunSource(std::make_unique<ListRunSource>(columns[i].runs, columns[i].batch,
                                                            columns[i].log, columns[i].fail_at));
    };
    return read_chunk_rows(t.task, std::span<const std::size_t>(exprs), mask, consumer, evaluate);
  }
};

TEST(ChunkReader, NoColumnsDeliverWidthZeroRows) {
  Reader r;
  RecordingConsumer consumer;
  auto result = r.read(RowMask::partial(10, {{1, 2}, {6, 1}}), consumer);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(consumer.rows, (std::vector<std::string>{"[]", "[]", "[]"}));
  EXPECT_EQ(consumer.width_seen, 0u);
}

TEST(ChunkReader, EmptyColumnsAreDroppedAtOpeningAndEveryRowIsAbsent) {
  Reader r;
  r.columns.resize(2);
  RecordingConsumer consumer;
  auto result = r.read(RowMask::all(3), consumer);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(consumer.rows, (std::vector<std::string>{"[-,-]", "[-,-]", "[-,-]"}));
  for (const Column& c : r.columns) {
    EXPECT_EQ(c.log->fills, 1);
    EXPECT_TRUE(c.log->dropped);
  }
}

TEST(ChunkReader, GroupsFollowTheRunsOfEveryColumn) {
  struct Case {
    const char* name;
    std::vector<std::vector<TextRun>> columns;
    RowMask mask;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"a run of 5 and a run of 3 from one row",
       {{{10, 5, "a"}}, {{10, 3, "b"}, {14, 1, "c"}}},
       RowMask::partial(20, {{10, 5}}),
       {"[a,b]", "[a,b]", "[a,b]", "[a,-]", "[a,c]"}},
      {"columns starting on different rows",
       {{{4, 4, "a"}}, {{6, 2, "b"}}},
       RowMask::partial(8, {{4, 4}}),
       {"[a,-]", "[a,-]", "[a,b]", "[a,b]"}},
      {"absent rows before the first group",
       {{{4, 2, "a"}}},
       RowMask::all(6),
       {"[-]", "[-]", "[-]", "[-]", "[a]", "[a]"}},
      {"absent rows between and after groups",
       {{{1, 1, "a"}, {5, 1, "b"}}},
       RowMask::partial(9, {{0, 2}, {4, 2}, {7, 2}}),
       {"[-]", "[a]", "[-]", "[b]", "[-]", "[-]"}},
  };
  for (const Case& c : cases) {
    Reader r;
    for (const auto& runs : c.columns) r.columns.push_back(Column{runs, 1});
    RecordingConsumer consumer;
    auto result = r.read(c.mask, consumer);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(consumer.rows, c.rows) << c.name;
  }
}

TEST(ChunkReader, FailingEvaluationEndsTheReadBeforeAnyRow) {
  Reader r;
  r.columns.push_back(Column{{{0, 2, "a"}}});
  r.columns.push_back(Column{{{0, 2, "b"}}, 128, 0, true});
  r.columns.push_back(Column{{{0, 2, "c"}}});
  RecordingConsumer consumer;
  auto result = r.read(RowMask::all(2), consumer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), evaluation_failure());
  EXPECT_EQ(r.evaluations, 2);
  EXPECT_TRUE(r.columns[0].log->dropped);
  EXPECT_EQ(r.columns[0].log->fills, 0);
  EXPECT_TRUE(consumer.rows.empty());
}

TEST(ChunkReader, FailingFirstFillDropsTheOpenedCursors) {
  Reader r;
  r.columns.push_back(Column{{{0, 2, "a"}}});
  r.columns.push_back(Column{{{0, 2, "b"}}, 128, 1});
  r.columns.push_back(Column{{{0, 2, "c"}}});
  RecordingConsumer consumer;
  auto result = r.read(RowMask::all(2), consumer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), testing::source_failure(1));
  for (const Column& c : r.columns) EXPECT_TRUE(c.log->dropped);
  EXPECT_EQ(r.columns[2].log->fills, 0);
  EXPECT_TRUE(consumer.rows.empty());
}

TEST(ChunkReader, FailingRefillDeliversNothingOfItsGroup) {
  Reader r;
  // The second fill comes when the group of rows 2 and 3 takes the first chunk's last run.
  r.columns.push_back(Column{{{0, 2, "a"}, {2, 2, "b"}, {4, 1, "c"}}, 2, 2});
  RecordingConsumer consumer;
  auto result = r.read(RowMask::all(5), consumer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), testing::source_failure(2));
  EXPECT_EQ(consumer.rows, (std::vector<std::string>{"[a]", "[a]"}));
}

// A group's outcome is examined before the next group is handled. Were the next group handled
// first, a failed consumer would see the rows of the failed group again (the position did not
// move past them) and a refill failure of the next group would replace the consumer's error.
TEST(ChunkReader, ConsumerFailureEndsTheReadBeforeTheNextGroup) {
  Reader r;
  r.columns.push_back(Column{{{0, 2, "a"}, {2, 2, "b"}, {4, 2, "c"}}, 2, 2});
  RecordingConsumer consumer(RecordingConsumer::End::Fail, 0);
  auto result = r.read(RowMask::all(6), consumer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), testing::consumer_failure());
  EXPECT_EQ(consumer.rows, (std::vector<std::string>{"[a]"}));
  EXPECT_EQ(r.columns[0].log->fills, 1);
  EXPECT_TRUE(r.columns[0].log->dropped);
}

TEST(ChunkReader, ConsumerStopEndsTheReadBeforeTheNextGroup) {
  Reader r;
  r.columns.push_back(Column{{{0, 2, "a"}, {2, 2, "b"}, {4, 2, "c"}}, 2, 2});
  RecordingConsumer consumer(RecordingConsumer::End::Stop, 1);
  auto result = r.read(RowMask::all(6), consumer);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(consumer.rows, (std::vector<std::string>{"[a]", "[a]"}));
  EXPECT_EQ(r.columns[0].log->fills, 1);
}

TEST(ChunkReader, CancellationDuringAGroupEndsTheRead) {
  Reader r;
  r.columns.push_back(Column{{{0, 100, "a"}}});
  struct Cancelling {
    runtime::RuntimeExecutionContext* runtime;
    int seen = 0;
    Result<RowAnswer> consume(std::span<const value::Value>) {
      if (++seen == 3) runtime->token().cancel();
      return RowAnswer::Continue;
    }
  } consumer{&r.t.runtime};
  std::vector<std::size_t> exprs{0};
  auto evaluate = [&](const std::size_t& i, const RowMask&) -> Result<BoxedRunSource> {
    return BoxedRunSource(
        std::make_unique<ListRunSource>(r.columns[i].runs, 128, r.columns[i].log));
  };
  auto mask = RowMask::all(100);
  auto result =
      read_chunk_rows(r.t.task, std::span<const std::size_t>(exprs), mask, consumer, evaluate);
  ASSERT_FALSE(result);
  EXPECT_EQ(consumer.seen, 3);
  EXPECT_EQ(result.error().root().category(), ErrorCategory::kCancelled);
}

TEST(ChunkReader, MaskSelectingNoRow) {
  struct Case {
    RowMask mask;
    bool stopped;
  };
  const Case cases[] = {
      {RowMask::empty(10), false},
      {RowMask::partial(10, {{3, 0}, {7, 0}}), false},
      {RowMask::all(0), true},
      {RowMask::empty(0), true},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.mask.selects_none() || c.mask.row_count() == 0);
    Reader r;
    r.columns.resize(1);
    RecordingConsumer consumer;
    auto result = r.read(c.mask, consumer);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.stopped);
    EXPECT_TRUE(consumer.rows.empty());
  }
}

TEST(ChunkReader, ManyColumnsAreOrderedBeyondTheInsertionSort) {
  Reader r;
  std::vector<std::string> want(30, "");
  for (int c = 0; c < 25; ++c) {
    // Column c has one value at row (c * 7) % 30 only.
    std::uint64_t row = static_cast<std::uint64_t>(c * 7 % 30);
    r.columns.push_back(Column{{{row, 1, "v" + std::to_string(c)}}});
  }
  RecordingConsumer consumer;
  auto result = r.read(RowMask::all(30), consumer);
  ASSERT_TRUE(result);
  ASSERT_EQ(consumer.rows.size(), 30u);
  for (int c = 0; c < 25; ++c) {
    std::uint64_t row = static_cast<std::uint64_t>(c * 7 % 30);
    std::string cells = "[";
    for (int k = 0; k < 25; ++k)
      cells += (k ? "," : "") + std::string(k == c ? "v" + std::to_string(c) : "-");
    EXPECT_EQ(consumer.rows[row], cells + "]") << c;
  }
}

}  // namespace
}  // namespace oskel::columns
