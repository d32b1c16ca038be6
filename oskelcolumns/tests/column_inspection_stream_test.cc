// The column inspection stream over hand-made series readers: span partitions describe their
// columns into the sink and are closed one by one, ingest-buffer partitions are only closed, a
// stop or a failure ends the walk, a span left open is closed with its failure dropped, the
// reader is closed last, and every later step finishes at once.

#include "oskel/columns/read/search/column_inspection_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oskel::columns {
namespace {

using Log = std::vector<std::string>;
using value::RowAnswer;
using value::Value;

// A span source that records what is done to it. It does not own the log, which has to outlive the
// stream because closing writes to it.
struct Span final : ColumnSpanSource {
  Log* log;
  std::string name;
  std::vector<std::string> columns;
  bool fail_inspect = false;
  bool fail_close = false;
  Span(Log* l, std::string n, std::vector<std::string> c)
      : log(l), name(std::move(n)), columns(std::move(c)) {}
  bool range_within_query() const override { return true; }
  QueryRange query_range() const override { return {0, 10}; }
  u128 file_id() const override { return 0; }
  // The stub returned by inspect() works from the column names alone, so no real reader is needed.
  DimensionSpan* reader() override { return nullptr; }
  Result<void> close() override {
    // Logged before the failure is returned, so a close that fails still shows up as having been
    // tried.
    log->push_back("close " + name);
    if (fail_close) return fail(Error::generic("span close failed"));
    return {};
  }
};

// Stands for either kind of partition. Only a ColumnSpan one is given a span; for the other kind
// the pointer stays null.
struct Partition final : SeriesPartition {
  Log* log;
  std::string name;
  Kind kind_;
  std::unique_ptr<Span> span;
  bool fail_close = false;
  Partition(Log* l, std::string n, Kind k) : log(l), name(std::move(n)), kind_(k) {}
  Kind kind() const override { return kind_; }
  // Hands the span over by moving it out, so the caller owns it from then on and has to close it.
  // A second call would return null.
  std::unique_ptr<ColumnSpanSource> take_span_source() override { return std::move(span); }
  Result<void> close_tick_reader() override {
    log->push_back("close ticks " + name);
    if (fail_close) return fail(Error::generic("tick close failed"));
    return {};
  }
  // None of the expected logs has a quarantine entry, so an unwanted call makes the log comparison
  // fail.
  void quarantine() override { log->push_back("quarantine " + name); }
};

// Hands out the prepared partitions in order. A null partition, and not an error, marks the end.
struct Reader final : SeriesReader {
  Log* log;
  std::vector<std::unique_ptr<Partition>> partitions;
  std::size_t next = 0;
  std::optional<std::size_t> fail_at;
  bool fail_close = false;
  explicit Reader(Log* l) : log(l) {}
  Result<std::unique_ptr<SeriesPartition>> next_partition() override {
    // Checked against the number of partitions already handed out: a value of 1 lets the first
    // through and fails the second call.
    if (fail_at && *fail_at == next) return fail(Error::generic("planning failed"));
    if (next == partitions.size()) return std::unique_ptr<SeriesPartition>();
    return std::unique_ptr<SeriesPartition>(std::move(partitions[next++]));
  }
  Result<void> close() override {
    log->push_back("close reader");
    if (fail_close) return fail(Error::generic("reader close failed"));
    return {};
  }
};

class Rows final : public value::RowSink {
 public:
  std::vector<std::string> rows;
  std::size_t stop_after = SIZE_MAX;
  // The row is kept before the answer is worked out, so the row that triggers the stop is part of
  // the result. With stop_after at 1, one row is stored and answered with Stop.
  Result<RowAnswer> push_row(std::span<const Value> row) override {
    rows.emplace_back(row[0].as_str());
    return rows.size() >= stop_after ? RowAnswer::Stop : RowAnswer::Continue;
  }
  // Encoded rows are accepted but not recorded, so a stream that used this path would show up as
  // missing rows.
  Result<RowAnswer> push_encoded_row(value::EncodedRow&&) override { return RowAnswer::Continue; }
};

// One row per column, "span:column"; true when the sink stopped.
auto inspect(Log* log) {
  return [log](ColumnSpanSource& source, value::RowSink& sink) -> Result<bool> {
    // Each source in this test is a Span made in the loop below, which is what makes the downcast
    // valid.
    auto& span = static_cast<Span&>(source);
    // The entry comes before the failure check, so a failed inspection also appears in the log,
    // ahead of the close that has to follow it.
    log->push_back("inspect " + span.name);
    if (span.fail_inspect) return fail(Error::generic("inspect failed"));
    for (const std::string& c : span.columns) {
      const Value row[] = {Value::string(span.name + ":" + c)};
      // Leaves the remaining columns unread and tells the stream about the stop by returning true.
      if (OSKEL_TRY(sink.push_row(row)) == RowAnswer::Stop) return true;
    }
    return false;
  };
}

TEST(ColumnInspectionStream, WalksThePartitionsAndEndsAtAStopOrAFailure) {
  using K = SeriesPartition::Kind;
  // One walk and what it must leave behind. The rows and the log are compared after failures too,
  // so what was delivered before an error must stay delivered.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, K>> partitions;  // spans "s*" have columns a, b
    std::size_t stop_after;
    std::string fault;  // "inspect s2", "close s1", "ticks t1", "next 1", "reader"
    std::optional<std::string> error;
    std::vector<std::string> rows;
    Log log;
  };
  // The logs fix the order: a span is inspected and closed before the next partition is asked for,
  // and the reader is closed last in each case. After a stop or a failure the later partitions
  // leave no entry. In the planning case s1 is already finished when the call for s2 fails.
  const Case cases[] = {
      {"ingest buffers only",
       {{"t1", K::IngestBuffers}, {"t2", K::IngestBuffers}},
       SIZE_MAX,
       "",
       std::nullopt,
       {},
       {"close ticks t1", "close ticks t2", "close reader"}},
      {"spans between buffers",
       {{"s1", K::ColumnSpan}, {"t1", K::IngestBuffers}, {"s2", K::ColumnSpan}},
       SIZE_MAX,
       "",
       std::nullopt,
       {"s1:a", "s1:b", "s2:a", "s2:b"},
       {"inspect s1", "close s1", "close ticks t1", "inspect s2", "close s2", "close reader"}},
      {"a stop ends the walk after its span is closed",
       {{"s1", K::ColumnSpan}, {"s2", K::ColumnSpan}},
       1,
       "",
       std::nullopt,
       {"s1:a"},
       {"inspect s1", "close s1", "close reader"}},
      {"an inspection failure closes the open span",
       {{"s1", K::ColumnSpan}, {"s2", K::ColumnSpan}},
       SIZE_MAX,
       "inspect s2",
       "inspect failed",
       {"s1:a", "s1:b"},
       {"inspect s1", "close s1", "inspect s2", "close s2", "close reader"}},
      {"a span close failure",
       {{"s1", K::ColumnSpan}, {"s2", K::ColumnSpan}},
       SIZE_MAX,
       "close s1",
       "span close failed",
       {"s1:a", "s1:b"},
       {"inspect s1", "close s1", "close reader"}},
      {"a tick close failure",
       {{"t1", K::IngestBuffers}, {"s1", K::ColumnSpan}},
       SIZE_MAX,
       "ticks t1",
       "tick close failed",
       {},
       {"close ticks t1", "close reader"}},
      {"a planning failure",
       {{"s1", K::ColumnSpan}, {"s2", K::ColumnSpan}},
       SIZE_MAX,
       "next 1",
       "planning failed",
       {"s1:a", "s1:b"},
       {"inspect s1", "close s1", "close reader"}},
      {"the reader's close failure after a clean walk",
       {{"s1", K::ColumnSpan}},
       SIZE_MAX,
       "reader",
       "reader close failed",
       {"s1:a", "s1:b"},
       {"inspect s1", "close s1", "close reader"}},
  };
  for (const Case& c : cases) {
    // Declared ahead of the reader and the stream, which keep pointers to it, so it is destroyed
    // after them.
    Log log;
    auto reader = std::make_unique<Reader>(&log);
    for (const auto& [name, kind] : c.partitions) {
      auto p = std::make_unique<Partition>(&log, name, kind);
      if (kind == K::ColumnSpan) {
        p->span = std::make_unique<Span>(&log, name, std::vector<std::string>{"a", "b"});
        // The fault text is matched against the verb and the partition's name, so at most one
        // object in a case is set to fail.
        p->span->fail_inspect = c.fault == "inspect " + name;
        p->span->fail_close = c.fault == "close " + name;
      }
      p->fail_close = c.fault == "ticks " + name;
      reader->partitions.push_back(std::move(p));
    }
    if (c.fault == "next 1") reader->fail_at = 1;
    reader->fail_close = c.fault == "reader";
    // The stream takes over the reader and, through it, the partitions. From here on the test sees
    // them only through the log and the sink.
    ColumnInspectionStream stream(std::move(reader), inspect(&log));
    Rows sink;
    sink.stop_after = c.stop_after;
    // One step runs the whole walk over the partitions, even if there are several spans.
    auto r = stream.run_step(sink);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, value::StreamStep::Finished) << c.name;
    }
    EXPECT_EQ(sink.rows, c.rows) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    // Finished for good: nothing more is read, closed or written.
    auto again = stream.run_step(sink);
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(*again, value::StreamStep::Finished);
    ASSERT_TRUE(stream.run_to_completion(sink).has_value());
    // The unchanged log shows that the reader was not closed a second time.
    EXPECT_EQ(log, c.log) << c.name;
    EXPECT_EQ(sink.rows, c.rows) << c.name;
  }
}

}  // namespace
}  // namespace oskel::columns
