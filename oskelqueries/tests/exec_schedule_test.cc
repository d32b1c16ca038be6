// Running a planned query's root on the calling thread: a read of one in-memory source with its
// condition, projection and the blocks the root runs today, the refusals of everything else, and
// cancellation through the query's task.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "linker_test_support.h"
#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/queries/exec/scheduling.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/records/record_delete.h"
#include "oskel/runtime/capabilities/delete_json_records.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/read_complete.h"
#include "oskel/value/value/members.h"
#include "oskel/value/json/write.h"

namespace oskel::queries {
namespace {

using runtime::testing::TestObject;
using value::Value;

// Rows {"a": i, "b": "x<i>"} with ids 0 .. n-1 (every third row has no "b").
class NumberRows final : public InMemorySelect {
 public:
  // n is the number of rows; the fixture passes 10, so ids and values of a run from 0 to 9.
  explicit NumberRows(int n) : n_(n) {}
  // Rebuilds the rows from n_ on each call, so a conversion holds no row data of its own between
  // calls.
  std::vector<InMemoryRow> convert(const std::optional<PartitionKeys>& keys) override {
    mark_converted();
    // Keys would ask for a part of the rows. Panicking makes such a call visible instead of
    // answering it with the full set.
    if (keys) panic("partition keys are not supported by in-memory select");
    std::vector<InMemoryRow> rows;
    for (int i = 0; i < n_; ++i) {
      std::string text = "{\"a\":" + std::to_string(i);
      // Ids 0, 3, 6 and 9 get no b: i = 3 gives {"a":3} and i = 4 gives {"a":4,"b":"x4"}. The
      // expectations for count(b) and for the "-" column depend on this gap.
      if (i % 3 != 0) text += ",\"b\":\"x" + std::to_string(i) + "\"";
      text += "}";
      // The row id equals the value of a, which lets id() and a be compared in the expected
      // results. The text lives for one iteration, so the row takes an owned value.
      rows.push_back(
          InMemoryRow{static_cast<u128>(i), value::parse_json_bytes(text).value().to_owned()});
    }
    return rows;
  }

 private:
  int n_;
};

// Collects every row as its JSON texts, columns separated by a blank.
struct Collect final : value::RowSink {
  // Answers Continue for each row, so this sink never ends a read early; the number of collected
  // rows is decided by the query alone.
  Result<value::RowAnswer> push_row(std::span<const Value> row) override {
    std::string line;
    for (const Value& v : row) {
      // An empty line marks the first column. This works because a column adds at least one
      // character, "-" or its JSON text.
      if (!line.empty()) line += ' ';
      // An absent value prints as "-", which keeps it distinct from a JSON null: row 3 with
      // columns a and b becomes "3 -".
      line += v.is_absent() ? "-" : value::write_json_string(v);
    }
    rows.push_back(std::move(line));
    return value::RowAnswer::Continue;
  }
  // An encoded row would bypass the text conversion above, so it fails the test and stops the
  // read.
  Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
    ADD_FAILURE() << "rows arrive as values";
    return value::RowAnswer::Stop;
  }
  std::vector<std::string> rows;
};

// Each test gets its own namespace with three objects: numbers can be read and deleted from, while
// opaque and mute exist to be refused. start() takes a query text up to a scheduled execution, and
// run() also drains it into rows. The delete log and the specifications are shared with the
// deleters, so a test can look at them after the execution.
class ScheduleExecution : public ::testing::Test {
 protected:
  ScheduleExecution() {
    // The lambda copies the shared pointers, which their member initializers have set before this
    // body runs. A test must therefore reset the log through the pointer; assigning a new pointer
    // to the member would leave the deleters writing to the old log.
    EXPECT_TRUE(ns_->register_object(std::make_shared<TestObject>(
        "numbers", [log = delete_log_, specs = delete_specs_](runtime::CapabilityRequest& r) {
          r.provide<runtime::ThisMembersMetadata>([] {
            return std::vector<std::string>{"a", "b"};
          });
          r.provide<runtime::SelectCapability>([] {
            return std::unique_ptr<runtime::SelectConversion>(std::make_unique<NumberRows>(10));
          });
          // The same records, and one (id 10) whose text a text test held back.
          r.provide<runtime::DeleteJsonRecordsCapability>(
              [log, specs](std::shared_ptr<const runtime::DeleteSpecification> input)
                  -> Result<std::unique_ptr<runtime::DeleteJsonRecordsOperations>> {
                // The cast yields null when the input is of another type. It is stored all the
                // same, and the delete test checks the last entry for null.
                specs->push_back(std::dynamic_pointer_cast<const QueryDeleteSpecification>(input));
                testing::ListDeleter::Records records;
                // Builds the same texts as NumberRows, so a condition picks the same ids in a
                // delete as in a select.
                for (int i = 0; i < 10; ++i) {
                  std::string text = "{\"a\":" + std::to_string(i);
                  if (i % 3 != 0) text += ",\"b\":\"x" + std::to_string(i) + "\"";
                  records.emplace_back(static_cast<u128>(i), text + "}");
                }
                // Without a text this record can be chosen by its id but not by its members: id()
                // >= 9 deletes 9 and 10, while a > 6 stops at 9.
                records.emplace_back(10, std::nullopt);
                return std::unique_ptr<runtime::DeleteJsonRecordsOperations>(
                    std::make_unique<testing::ListDeleter>(std::move(records), log));
              });
        })));
    EXPECT_TRUE(ns_->register_object(
        std::make_shared<TestObject>("opaque", [](runtime::CapabilityRequest& r) {
          // The capability is present but its conversion is not an InMemorySelect, which leads to
          // a different refusal from that of an object without the capability.
          r.provide<runtime::SelectCapability>([] {
            return std::unique_ptr<runtime::SelectConversion>(std::make_unique<Opaque>());
          });
        })));
    // Provides no capability at all, so a select from it is refused for the missing select
    // capability.
    EXPECT_TRUE(ns_->register_object(std::make_shared<TestObject>("mute")));
  }

  struct Opaque final : runtime::SelectConversion {};

  // A new task with a new token (a task cancels its token when it ends).
  QueryContext context(std::optional<uint64_t> clock = std::nullopt) {
    // The member keeps a handle on the token of the latest context. Cancelling token_ reaches the
    // execution started last, not an earlier one.
    token_ = runtime::CancellationToken();
    runtime::RuntimeContextOptions options;
    // The first word tells whether a clock was given and the second carries it: 12345 gives 1 and
    // 12345, no clock gives 0 and 0. A clock of 0 thus stays distinct from none.
    options.word0 = clock ? 1 : 0;
    options.word1 = clock.value_or(0);
    options.token = token_;
    return QueryContext{ns_, runtime::RuntimeExecutionContext::standalone(std::move(options)),
                        nullptr};
  }

  // Parses, plans, materializes and schedules without pulling a row. An error from a later stage
  // is returned for the caller to examine, but a text that does not parse also fails the test,
  // since the queries here are meant to be valid syntax.
  Result<ScheduledExecution> start(std::string_view text,
                                   std::optional<uint64_t> clock = std::nullopt) {
    auto parsed = parse_query(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) return fail(parsed.error().to_error());
    PlannedQuery planned = OSKEL_TRY(plan(std::move(*parsed), ns_));
    // One context serves both materializing and scheduling, so the two share the same clock and
    // cancellation token.
    QueryContext ctx = context(clock);
    Dataflow dataflow = OSKEL_TRY(
        materialize_dataflow(std::move(planned.plan), placement_preference(planned), ctx));
    return schedule_execution(std::move(dataflow), ctx);
  }

  // Returns no rows when the start fails, which would look like an empty result. The expectation
  // before that return records the failure, so a case that expects no rows cannot pass by
  // accident.
  std::vector<std::string> run(std::string_view text,
                               std::optional<uint64_t> clock = std::nullopt) {
    auto started = start(text, clock);
    EXPECT_TRUE(started) << text << ": " << (started ? "" : started.error().full_message());
    if (!started) return {};
    Collect sink;
    auto ran = started->root().run_to_completion(sink);
    EXPECT_TRUE(ran) << text << ": " << (ran ? "" : ran.error().full_message());
    return sink.rows;
  }

  std::shared_ptr<testing::DeleteLog> delete_log_ = std::make_shared<testing::DeleteLog>();
  std::shared_ptr<std::vector<std::shared_ptr<const QueryDeleteSpecification>>> delete_specs_ =
      std::make_shared<std::vector<std::shared_ptr<const QueryDeleteSpecification>>>();
  runtime::NamespaceHandle ns_ = runtime::Namespace::create();
  runtime::CancellationToken token_;
};

TEST_F(ScheduleExecution, ReadsTheSourceThroughConditionProjectionAndBlocks) {
  using Rows = std::vector<std::string>;
  struct Case {
    std::string_view query;
    Rows rows;
  };
  // For count(b), count(*) with a > 2, seven rows from 3 to 9 remain and 3, 6 and 9 have no b,
  // hence "4 7". With a > 100 no row is left, yet the count still answers one row: 0 + 1 = 1.
  const Case cases[] = {
      {"select a from numbers where a > 6", {"7", "8", "9"}},
      {"select a, b from numbers where a < 4", {"0 -", "1 \"x1\"", "2 \"x2\"", "3 -"}},
      {"select * from numbers where a >= 8", {"8 \"x8\"", "9 -"}},
      {"select a, a from numbers where a = 5", {"5 5"}},
      {"select id() from numbers where a % 4 = 1", {"1", "5", "9"}},
      {"select a from numbers limit 2", {"0", "1"}},
      {"select a from numbers where a > 3 limit 0", {}},
      {"select count(*) from numbers", {"10"}},
      {"select count(b), count(*) from numbers where a > 2", {"4 7"}},
      {"select count(*) + 1 from numbers where a > 100", {"1"}},
      {"select a from numbers where a > 100", {}},
      {"select a from numbers where a > 5 order by a desc", {"9", "8", "7", "6"}},
      {"select a from numbers order by a desc limit 2", {"9", "8"}},
      {"select a % 2, count(*) from numbers group by a % 2 order by a % 2", {"0 5", "1 5"}},
      // No source: one empty row through the blocks.
      {"select 1 + 2, 'x'", {"3 \"x\""}},
      {"select 1 where 1 > 2", {}},
      {"explain select a from numbers limit 2",
       {"\"(limit)\\nlimit: 2\\n(records)\\nsource id: numbers\\nbounds: ..\\nprojection: "
        "[a]\\nprojection source: full value\\n\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.query), c.rows) << c.query;
}

// An analyzed query runs its plan once and answers one row: the span of the vertex it pulled.
TEST_F(ScheduleExecution, ExplainAnalyzeAnswersTheVertexSpans) {
  const std::vector<std::string> rows = run("explain analyze select a from numbers where a > 6");
  ASSERT_EQ(rows.size(), 1u);
  // The single column is a JSON object, so its collected text can be parsed back and searched by
  // member name.
  auto parsed = value::parse_json_bytes(rows[0]);
  ASSERT_TRUE(parsed) << rows[0];
  const Value* events = value::member_value(parsed->as_members(), "events");
  ASSERT_NE(events, nullptr) << rows[0];
  ASSERT_EQ(events->as_elements().size(), 1u) << rows[0];
  const Value& span = events->as_elements()[0];
  const Value* message = value::member_value(span.as_members(), "@m");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->as_str(), "immediate vertex read numbers") << rows[0];
  for (std::string_view name :
       {"@sp", "@st", "@t", "location", "computation", "vertex", "metrics"}) {
    EXPECT_NE(value::member_value(span.as_members(), name), nullptr) << name << ": " << rows[0];
  }
  // No ambient trace: no trace id and no parent.
  EXPECT_EQ(value::member_value(span.as_members(), "@tr"), nullptr);
  EXPECT_EQ(value::member_value(span.as_members(), "@ps"), nullptr);
}

TEST_F(ScheduleExecution, NowReadsTheQueryClock) {
  // The clock handed to run() travels through the runtime options to now(), which makes the result
  // exact.
  EXPECT_EQ(run("select now() from numbers limit 1", 12345), std::vector<std::string>{"12345"});
}

TEST_F(ScheduleExecution, RefusesWhatTheRootCannotRunYet) {
  struct Case {
    std::string_view query;
    std::string_view message;
  };
  const Case cases[] = {
      {"select a from nothing", "nothing is not registered"},
      {"select a from mute",
       "the object does not provide the "
       "oskelqueries::capabilities::select::SelectCapability capability"},
      {"select a from opaque", "the select capability of opaque does not hand out rows"},
  };
  for (const Case& c : cases) {
    // Stops at start() because the refusal has to come before the root is run.
    auto started = start(c.query);
    ASSERT_FALSE(started) << c.query;
    EXPECT_EQ(started.error().message(), c.message) << c.query;
  }
}

// A delete drives the object's deleter with its record test and finishes it once: without a
// condition every record goes and no text is looked at; a condition on the id alone walks by key;
// one on members walks by record and never deletes a record whose text was held back. The
// statement answers no row.
TEST_F(ScheduleExecution, DeletesThroughTheObjectsDeleter) {
  using Ids = std::vector<u128>;
  struct Case {
    std::string_view query;
    Ids deleted;
    bool by_key;
  };
  // In the case b = 'x4' or a = 0, record 0 has no b and is deleted through the second half of the
  // condition. Ids are listed in walk order, as the log is compared element by element.
  const Case cases[] = {
      {"delete from numbers", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
      {"delete from numbers where id() < 3", {0, 1, 2}, true},
      {"delete from numbers where id() >= 9", {9, 10}, true},
      {"delete from numbers where a > 6", {7, 8, 9}, false},
      {"delete from numbers where b = 'x4' or a = 0", {0, 4}, false},
      {"delete from numbers where a > 100", {}, false},
  };
  for (const Case& c : cases) {
    *delete_log_ = {};
    EXPECT_EQ(run(c.query), std::vector<std::string>{}) << c.query;
    EXPECT_EQ(delete_log_->deleted, c.deleted) << c.query;
    EXPECT_EQ(delete_log_->finishes, 1) << c.query;
    if (c.by_key) {
      EXPECT_EQ(delete_log_->record_runs, 0) << c.query;
      EXPECT_EQ(delete_log_->texts_seen, 0) << c.query;
      // The walk takes 12 runs for 11 records, one more than there are records, whatever number of
      // them the condition selects.
      EXPECT_EQ(delete_log_->key_runs, 12) << c.query;
    } else {
      EXPECT_EQ(delete_log_->key_runs, 0) << c.query;
      EXPECT_EQ(delete_log_->record_runs, 12) << c.query;
    }
    ASSERT_FALSE(delete_specs_->empty());
    EXPECT_NE(delete_specs_->back(), nullptr) << "the deleter gets the query's specification";
  }
}

// The whole deletion runs in the first step; a second step answers finished without asking the
// deleter; errors of the walk and of the finish come back unchanged, and a walk that failed is
// not finished.
TEST_F(ScheduleExecution, DeleteRunsOnceAndReturnsTheDeletersErrors) {
  auto started = start("delete from numbers where a > 7");
  ASSERT_TRUE(started);
  Collect sink;
  EXPECT_EQ(started->root().run_step(sink).value(), value::StreamStep::Finished);
  EXPECT_EQ(started->root().run_step(sink).value(), value::StreamStep::Finished);
  // Running to completion after the end also succeeds, and the counts below show that it neither
  // walks nor finishes again.
  EXPECT_TRUE(started->root().run_to_completion(sink));
  EXPECT_EQ(delete_log_->record_runs, 12);
  EXPECT_EQ(delete_log_->finishes, 1);
  EXPECT_EQ(delete_log_->deleted, (std::vector<u128>{8, 9}));
  EXPECT_TRUE(sink.rows.empty());

  *delete_log_ = {};
  // Set after the reset, which would otherwise clear it, and before the deletion runs.
  delete_log_->fail_finish = "finish failed";
  auto finishing = start("delete from numbers");
  ASSERT_TRUE(finishing);
  auto finished = finishing->root().run_step(sink);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "finish failed");
  // A failed finish still ends the root: the next step answers Finished instead of trying the
  // finish again, so the count stays at 1.
  EXPECT_EQ(finishing->root().run_step(sink).value(), value::StreamStep::Finished);
  EXPECT_EQ(delete_log_->finishes, 1);

  *delete_log_ = {};
  delete_log_->fail_run_at = 4;
  auto walking = start("delete from numbers where a > 1");
  ASSERT_TRUE(walking);
  auto walked = walking->root().run_to_completion(sink);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "run failed");
  EXPECT_EQ(delete_log_->finishes, 0);
  // Records 0 and 1 do not meet a > 1, and 2 and 3 are deleted before the failure. Record 4 would
  // match too but is not reached as a deletion; what was deleted earlier stays in the log.
  EXPECT_EQ(delete_log_->deleted, (std::vector<u128>{2, 3}));
}

TEST_F(ScheduleExecution, StopsWithTheCancellationOfItsTask) {
  auto started = start("select a from numbers");
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->token().is_cancelled());
  Collect sink;
  // One step delivers row 0 and leaves the read open, so the cancellation below meets a running
  // stream.
  ASSERT_EQ(started->root().run_step(sink).value(), value::StreamStep::Continue);
  token_.cancel();
  EXPECT_TRUE(started->token().is_cancelled());
  // The source checks its budget at intervals: the cancellation ends the stream with its error
  // by then at the latest.
  Result<value::StreamStep> next = value::StreamStep::Continue;
  // Twenty steps are ample for ten rows. The loop tests next for an error before reading its
  // value, and ends on an error or on Finished.
  for (int i = 0; i < 20 && next && *next != value::StreamStep::Finished; ++i) {
    next = started->root().run_step(sink);
  }
  // Both endings are accepted, since ten rows may run out before the source checks its budget. If
  // there is an error, it must be the cancellation.
  if (!next) {
    EXPECT_EQ(next.error().message(), "an operation was canceled");
  }
  EXPECT_EQ(sink.rows.front(), "0");
}

TEST_F(ScheduleExecution, StepsOneRowAtATimeAndHonoursAStoppingSink) {
  struct StopAfterOne final : value::RowSink {
    Result<value::RowAnswer> push_row(std::span<const Value>) override {
      ++rows;
      return value::RowAnswer::Stop;
    }
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
      return value::RowAnswer::Stop;
    }
    int rows = 0;
  } sink;
  auto started = start("select a from numbers where a > 7");
  ASSERT_TRUE(started);
  // Stopping by the sink counts as success, not as an error.
  ASSERT_TRUE(started->root().run_to_completion(sink));
  // Rows 8 and 9 both match, but the sink stops at 8, so 9 is never pushed.
  EXPECT_EQ(sink.rows, 1);
  // A sink that stops the read ends it: the source is dropped.
  EXPECT_EQ(started->root().run_step(sink).value(), value::StreamStep::Finished);
  EXPECT_EQ(sink.rows, 1);
}

}  // namespace
}  // namespace oskel::queries
