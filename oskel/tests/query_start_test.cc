// Starting queries against a store's namespace: the rows of a system table, the tracked task a
// query registers, and the end accounting (exactly one end counter per started query, none for a
// start that fails).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query_test_support.h"
#include "oskel/testing/namespace_test_objects.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/oskel/tables/sys_metrics.h"
#include "oskel/oskel/tables/sys_objects.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/runtime/system/runtime_tables.h"
#include "oskel/value/json/write.h"

namespace oskel::query {
namespace {

using runtime::EngineMetric;
using runtime::EngineMetrics;
using value::Value;

// The five query counters, in catalogue order: begin, resume error, done, cancel, partial.
std::array<std::uint64_t, 5> counters() {
  // The index is cast straight to EngineMetric, so the slots hold the right counters only while
  // these five stay the first enumerators, in this order. The cells belong to no namespace or
  // query, so counts from earlier tests remain in them; compare differences, not totals.
  std::array<std::uint64_t, 5> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = EngineMetrics::cell(static_cast<EngineMetric>(i)).load();
  }
  return out;
}

// How far each counter moved since `before`.
std::array<std::uint64_t, 5> moved(const std::array<std::uint64_t, 5>& before) {
  std::array<std::uint64_t, 5> now = counters();
  // From {3, 0, 2, 1, 0} to {4, 0, 3, 1, 0} this gives {1, 0, 1, 0, 0}, which is kDone.
  for (std::size_t i = 0; i < now.size(); ++i) now[i] -= before[i];
  return now;
}

constexpr std::array<std::uint64_t, 5> kNothing{0, 0, 0, 0, 0};
// A query that started and ended moves two slots: begin, and the one slot for how it ended.
constexpr std::array<std::uint64_t, 5> kDone{1, 0, 1, 0, 0};
constexpr std::array<std::uint64_t, 5> kCancel{1, 0, 0, 1, 0};
constexpr std::array<std::uint64_t, 5> kPartial{1, 0, 0, 0, 1};

using Collect = test_support::CollectRows;

// Pulls the query to its end.
std::vector<std::string> read_all(RunningQuery& query) {
  Collect sink;
  // A failed step is recorded without aborting the test, and it must also leave the loop, or a
  // query that keeps failing would be stepped forever. The rows gathered until then are still
  // returned.
  while (true) {
    auto s = query.run_step(sink);
    EXPECT_TRUE(s) << (s ? "" : s.error().full_message());
    if (!s || *s == value::StreamStep::Finished) break;
  }
  return sink.rows;
}

// A namespace with no store behind it: one object that offers the task tracker and two system
// tables to read. Tests reach the tracker directly to see which tasks a query leaves registered.
class QueryStart : public ::testing::Test {
 protected:
  QueryStart() {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // registration is only recorded here.
    EXPECT_TRUE(
        ns_->register_object(std::make_shared<runtime::RuntimeExecutionContextObject>(tracker_)));
    EXPECT_TRUE(ns_->register_object(std::make_shared<tables::SysMetrics>()));
    // The namespace keeps the table alive, so the table gets a weak handle; a strong one would
    // close a cycle and neither would be freed.
    EXPECT_TRUE(ns_->register_object(std::make_shared<tables::SysObjects>(ns_.weak())));
  }

  // Declared before the namespace so that it exists when the constructor body registers it and is
  // destroyed after the namespace.
  std::shared_ptr<runtime::TaskTracker> tracker_ =
      runtime::TaskTracker::create({}, std::nullopt, 4);
  runtime::NamespaceHandle ns_ = runtime::Namespace::create();
};

TEST_F(QueryStart, ReadsEveryMetricAndCountsDone) {
  const auto before = counters();
  {
    auto query = begin_query(ns_, "select * from sys_metrics", {});
    ASSERT_TRUE(query) << query.error().full_message();
    EXPECT_FALSE(query->done());
    const std::vector<std::string> rows = read_all(*query);
    ASSERT_EQ(rows.size(), tables::SysMetrics::kRowCount);
    // The name takes 18 characters, its quotes 2 and the space before the next column 1, hence 21.
    EXPECT_EQ(rows.front().substr(0, 21), "\"STABLE_SPAN_CREATE\" ");
    EXPECT_TRUE(query->done());
    EXPECT_EQ(moved(before)[0], 1u);  // begin is counted at the start, the end at the drop
    EXPECT_EQ(moved(before)[2], 0u);
  }
  // Checked before the next query starts, since each further start would move the begin slot
  // again.
  EXPECT_EQ(moved(before), kDone);

  // Any string kind meets one half of the condition, so the count covers the whole table. The
  // filled grouping test expects the same 285, and both change with the number of metrics.
  auto counted = begin_query(
      ns_, "select count(*) from sys_metrics where kind = 'counter' or kind <> 'counter'", {});
  ASSERT_TRUE(counted);
  EXPECT_EQ(read_all(*counted), std::vector<std::string>{"285"});
  // The rows list their members in column order; conditions still find every member.
  auto one = begin_query(
      ns_, "select kind, description <> null from sys_metrics where name = 'QUERY_EXECUTE_BEGIN'",
      {});
  ASSERT_TRUE(one);
  EXPECT_EQ(read_all(*one), std::vector<std::string>{"\"counter\" true"});
  auto objects = begin_query(ns_, "select name from sys_objects", {});
  ASSERT_TRUE(objects);
  std::vector<std::string> names = read_all(*objects);
  std::sort(names.begin(), names.end());  // the namespace's own order
  EXPECT_EQ(names, (std::vector<std::string>{"\"runtime_execution_context\"", "\"sys_metrics\"",
                                             "\"sys_objects\""}));
}

// A filled grouping runs: the rows' window, then a row counted 0 for each empty window of the
// range.
TEST_F(QueryStart, AFilledGroupingRunsAndCountsDone) {
  const auto before = counters();
  {
    auto query = begin_query(ns_,
                             "select interval(0, 10, timestamp(id())), count(*) from sys_metrics "
                             "group by interval(0, 10, timestamp(id())) for fill(0, 40, 0, 10)",
                             {});
    ASSERT_TRUE(query) << query.error().full_message();
    // Windows of 10 from 0 up to but not including 40 start at 0, 10, 20 and 30. The table's 285
    // rows fall into the first, and the fill supplies the other three.
    EXPECT_EQ(read_all(*query), (std::vector<std::string>{"0 285", "10 0", "20 0", "30 0"}));
  }
  EXPECT_EQ(moved(before), kDone);
}

TEST_F(QueryStart, AFailedStartCountsNothingAndRecordsTheErrorOnItsSpan) {
  struct Case {
    std::string_view query;
    std::string_view error;
  };
  const Case cases[] = {
      // parse, plan, schedule
      {"selec name from sys_metrics", "unexpected"},
      {"select * from nothing", "the `nothing` object does not support `select *` syntax"},
      {"select name from nothing", "nothing is not registered"},
      // link: a fill without an interval has no grid
      {"select count(*) from sys_metrics group by interval(0, 0, timestamp(id())) "
       "for fill(0, null, 0, 0)",
       "the interval of a fill block must be at least 1"},
  };
  for (const Case& c : cases) {
    const auto before = counters();
    runtime::CancellationToken token;
    StoreSpan span("begin {query}", "query", std::string(c.query));
    auto query = begin_query_in_span(span, ns_, c.query, token);
    ASSERT_FALSE(query) << c.query;
    EXPECT_NE(query.error().full_message().find(c.error), std::string::npos)
        << c.query << ": " << query.error().full_message();
    // Fatal, because the next line dereferences the property.
    ASSERT_NE(span.property("error"), nullptr) << c.query;
    EXPECT_EQ(*span.property("error"), query.error().full_message());
    EXPECT_EQ(*span.property("query"), c.query);
    // A failed start must still close its span, just as a successful one does.
    EXPECT_TRUE(span.entered() && span.completed() && span.exited());
    EXPECT_EQ(moved(before), kNothing) << c.query;
    EXPECT_TRUE(tracker_->list().empty()) << c.query;  // nothing is left running
  }
  StoreSpan ok("begin {query}", "query", "select name from sys_metrics");
  auto started = begin_query_in_span(ok, ns_, "select name from sys_metrics", {});
  ASSERT_TRUE(started);
  EXPECT_EQ(ok.property("error"), nullptr);
  // The query is still held and unread here, yet its span is complete: the span covers the start,
  // not the run.
  EXPECT_TRUE(ok.completed() && ok.exited());
}

TEST_F(QueryStart, DroppingEarlyCountsCancelOrPartial) {
  {
    const auto before = counters();
    runtime::CancellationToken token;
    auto query = begin_query(ns_, "select name from sys_metrics", token);
    ASSERT_TRUE(query);
    // Cancelled after a successful start, so the failure has to come from the step and not from
    // begin_query.
    token.cancel();
    Collect sink;
    auto step = query->run_step(sink);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message(), "an operation was canceled");
    // Assigning a failure to the result destroys the RunningQuery inside it, and that drop settles
    // the end counter.
    query = fail(Error::generic("dropped"));
    EXPECT_EQ(moved(before), kCancel);
  }
  {
    const auto before = counters();
    auto query = begin_query(ns_, "select name from sys_metrics", {});
    ASSERT_TRUE(query);
    Collect sink;
    ASSERT_EQ(query->run_step(sink).value(), value::StreamStep::Continue);
    // A move hands the accounting over: still one end for the query.
    RunningQuery moved_query(std::move(*query));
    query = fail(Error::generic("dropped"));
    // Only begin has moved, as moved_query still owns the running query. Had the moved-from object
    // counted an end too, a second slot would show 1 here.
    EXPECT_EQ(moved(before), (std::array<std::uint64_t, 5>{1, 0, 0, 0, 0}));
  }
  // Taken after the block closes, because moved_query is dropped there and its end must not fall
  // into this difference.
  const auto before = counters();
  { auto never_read = begin_query(ns_, "select name from sys_metrics limit 1", {}); }
  EXPECT_EQ(moved(before), kPartial);
}

TEST_F(QueryStart, RegistersOneTrackedTaskWithTheQueryClock) {
  const std::string text = "select name from sys_metrics for fixed_now(12345)";
  runtime::CancellationToken token;
  auto query = begin_query(ns_, text, token);
  ASSERT_TRUE(query);
  std::vector<runtime::RuntimeExecutionContext> tasks = tracker_->list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]->description(), text);
  EXPECT_EQ(tasks[0]->word0(), 1u);
  EXPECT_EQ(tasks[0]->word1(), 12345u);
  EXPECT_TRUE(tasks[0].token().same_as(token));
  EXPECT_EQ(tasks[0]->working_set_limit(), tracker_->default_working_set_limit());
  // The listed contexts are released first, so that the query's drop alone decides whether the
  // tracker still lists the task.
  tasks.clear();
  query = fail(Error::generic("dropped"));
  EXPECT_TRUE(tracker_->list().empty());

  // Without a fixed time the clock is the current time.
  const std::uint64_t earliest = current_query_clock();
  auto now = begin_query(ns_, "select name from sys_metrics", {});
  ASSERT_TRUE(now);
  // Read after the start, so the query's own reading lies between the two. The bounds are
  // inclusive because the clock may not advance between readings.
  const std::uint64_t latest = current_query_clock();
  tasks = tracker_->list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_GE(tasks[0]->word1(), earliest);
  EXPECT_LE(tasks[0]->word1(), latest);
}

TEST_F(QueryStart, TrackingNeedsExactlyOneProviderAndAnOpenTracker) {
  auto request = [] {
    TrackedTaskRequest r;
    r.description = "q";
    return r;
  };
  auto lone = runtime::Namespace::create();
  auto none = track_query_task(lone, request(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no object with capability track tasks registered");

  // It hands out the very same tracker, so the refusal below depends on the number of providers
  // and not on their trackers differing.
  auto second = std::make_shared<runtime::testing::TestObject>(
      "second_tracker", [this](runtime::CapabilityRequest& r) {
        r.provide<runtime::TrackTasksCapability>([this] { return tracker_; });
      });
  ASSERT_TRUE(ns_->register_object(second));
  const auto before = counters();
  auto several = begin_query(ns_, "select name from sys_metrics", {});
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().message(), "multiple objects with capability track tasks registered");
  EXPECT_EQ(moved(before), kNothing);
  // With the second provider gone the lookup succeeds again, which lets the next start get as far
  // as the closed tracker.
  ASSERT_TRUE(ns_->unregister(ns_->resolve_name("second_tracker").value()));

  ASSERT_TRUE(tracker_->close());
  auto shut = begin_query(ns_, "select name from sys_metrics", {});
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().message(), "the runtime has been shut down");

  auto with_id = request();
  with_id.task_id = 7;
  // The fixture's tracker is closed by now, so the id check needs a tracker and namespace of its
  // own.
  auto fresh = runtime::TaskTracker::create({}, std::nullopt, 4);
  auto ns = runtime::Namespace::create();
  ASSERT_TRUE(ns->register_object(std::make_shared<runtime::RuntimeExecutionContextObject>(fresh)));
  auto first = track_query_task(ns, with_id, nullptr);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->task->task_id() == 7);
  // The first task is still held in `first`, so id 7 is taken when it is asked for again.
  auto again = track_query_task(ns, with_id, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "attempt to add multiple tasks with the same id");
}

}  // namespace
}  // namespace oskel::query
