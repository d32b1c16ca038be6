// The cursor's pulls against a scripted root source: rows of one step handed out without pulling
// again, steps that deliver nothing, the end of the rows, errors, and the row bytes.

#include "query_cursor.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "oskel/runtime/context.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::c {
namespace {

using value::StreamStep;
using value::Value;

// One scripted step: the rows it delivers (each one text column, or a prepared frame), then
// what it reports.
struct Step {
  std::vector<std::string> rows;
  StreamStep report = StreamStep::Continue;
  bool error = false;
  bool as_frames = false;
};

class ScriptedStream final : public value::RowStream {
 public:
  ScriptedStream(std::deque<Step> script, int* steps) : script_(std::move(script)), steps_(steps) {}

  Result<StreamStep> run_step(value::RowSink& sink) override {
    ++*steps_;
    if (script_.empty()) return StreamStep::Finished;
    Step s = std::move(script_.front());
    script_.pop_front();
    for (const std::string& r : s.rows) {
      if (s.as_frames) {
        std::string frame;
        const Value v = Value::string(r);
        value::dataframe_write_row(std::span<const Value>(&v, 1), frame);
        OSKEL_TRY(sink.push_encoded_row(value::EncodedRow::borrowed(frame)));
      } else {
        const Value v = Value::string(r);
        OSKEL_TRY(sink.push_row(std::span<const Value>(&v, 1)));
      }
    }
    if (s.error) return fail(Error::generic("the source failed"));
    return s.report;
  }
  Result<void> run_to_completion(value::RowSink&) override { return {}; }

 private:
  std::deque<Step> script_;
  int* steps_;
};

struct CursorFixture {
  explicit CursorFixture(std::deque<Step> script) {
    auto tracker = runtime::TaskTracker::create({}, std::nullopt, 4);
    runtime::RuntimeContextOptions options;
    options.token = token;
    auto task = tracker->create_context(std::move(options));
    EXPECT_TRUE(task);
    state = std::make_unique<QueryCursorState>(query::RunningQuery(queries::ScheduledExecution(
        std::make_unique<ScriptedStream>(std::move(script), &steps), std::move(*task))));
  }

  // The next row's single text value, "<done>" at the end, or "<error>".
  std::string next() {
    auto r = state->next();
    if (!r) return "<error>";
    if (!*r) return "<done>";
    std::string_view b = state->current.bytes();
    if (b.size() < 5 || b[0] != 3) return "<bad row>";
    return std::string(b.substr(5));
  }

  runtime::CancellationToken token;
  int steps = 0;
  std::unique_ptr<QueryCursorState> state;
};

TEST(QueryCursor, RowsOfOneStepAreHandedOutWithoutPullingAgain) {
  CursorFixture f({Step{{"a", "b", "c", "d", "e"}}, Step{{"f"}, StreamStep::Finished}});
  EXPECT_EQ(f.next(), "\"a\"");
  EXPECT_EQ(f.steps, 1);
  for (const char* want : {"\"b\"", "\"c\"", "\"d\"", "\"e\""}) EXPECT_EQ(f.next(), want);
  EXPECT_EQ(f.steps, 1);  // calls 2 to 5 came from the queue
  EXPECT_EQ(f.next(), "\"f\"");
  EXPECT_EQ(f.steps, 2);
  EXPECT_EQ(f.next(), "<done>");
  EXPECT_EQ(f.next(), "<done>");
  EXPECT_EQ(f.steps, 2);  // finished: never pulled again
}

// A step that delivers nothing but has not finished (a record its filter rejected) does not end
// the rows: the cursor steps again, and the rows after it arrive.
TEST(QueryCursor, StepsThatDeliverNothingDoNotEndTheRows) {
  CursorFixture f({Step{{}}, Step{{}}, Step{{"x"}}, Step{{}}, Step{{"y"}, StreamStep::Finished}});
  EXPECT_EQ(f.next(), "\"x\"");
  EXPECT_EQ(f.next(), "\"y\"");
  EXPECT_EQ(f.next(), "<done>");
  EXPECT_EQ(f.steps, 5);
}

TEST(QueryCursor, NoRowsIsDoneEveryTime) {
  CursorFixture f({Step{{}, StreamStep::Finished}});
  EXPECT_EQ(f.next(), "<done>");
  EXPECT_EQ(f.next(), "<done>");
  EXPECT_EQ(f.steps, 1);
  EXPECT_TRUE(f.state->query.done());
}

TEST(QueryCursor, AFailedStepCountsAResumeErrorAndKeepsItsRows) {
  auto& resume = runtime::EngineMetrics::cell(runtime::EngineMetric::kQueryExecuteResumeError);
  const uint64_t before = resume.load();
  Step failing{{"p", "q"}};
  failing.error = true;
  CursorFixture f({failing, Step{{"r"}, StreamStep::Finished}});
  EXPECT_EQ(f.next(), "<error>");
  EXPECT_EQ(resume.load(), before + 1);
  // The first delivered row is current; the second is handed out next, then the source resumes.
  EXPECT_EQ(f.state->current.bytes().substr(5), "\"p\"");
  EXPECT_EQ(f.next(), "\"q\"");
  EXPECT_EQ(f.next(), "\"r\"");
  EXPECT_EQ(f.next(), "<done>");
}

TEST(QueryCursor, BorrowedFramesAreCopiedAndValueRowsEncoded) {
  Step frames{{"one", "two"}};
  frames.as_frames = true;
  CursorFixture f({frames, Step{{"three"}, StreamStep::Finished}});
  EXPECT_EQ(f.next(), "\"one\"");
  EXPECT_EQ(f.next(), "\"two\"");
  EXPECT_EQ(f.next(), "\"three\"");
  EXPECT_EQ(f.state->last_row_len, 12u);
}

// The bytes of a row {absent, true}, written by hand from the row format.
TEST(QueryCursor, RowBytesFollowTheDataFrameFormat) {
  std::string row;
  const Value values[] = {Value::absent(), Value::boolean(true)};
  value::dataframe_write_row(values, row);
  const std::string want("\x01\x03\x04\x00\x00\x00true", 10);
  EXPECT_EQ(row, want);
}

}  // namespace
}  // namespace oskel::c
