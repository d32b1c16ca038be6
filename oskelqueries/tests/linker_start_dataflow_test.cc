// Starting a dataflow's root and running a vertex: reads through the named object's select,
// input-less vertexes, tracing, refusals; and the source pump with its per-step row budget.

#include <gtest/gtest.h>

#include "oskel/testing/namespace_test_objects.h"
#include "linker_test_support.h"
#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/queries/linker/source_pump.h"
#include "oskel/queries/linker/start_dataflow.h"
#include "oskel/queries/plan/planning.h"
#include "oskel/queries/uql/parse_query.h"
#include "oskel/runtime/capabilities/delete_json_records.h"
#include "oskel/runtime/capabilities/this_members_metadata.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

using namespace testing;
using Rows = std::vector<std::string>;

// Rows {"a": i} with ids 0 .. 4.
class Five final : public InMemorySelect {
 public:
  // Each id equals the row's own "a", so an expected row can be worked out from the id bounds and
  // from the condition with the same number. Partition keys panic instead of being ignored, which
  // would return rows outside them.
  std::vector<InMemoryRow> convert(const std::optional<PartitionKeys>& keys) override {
    mark_converted();
    if (keys) panic("partition keys are not supported by in-memory select");
    std::vector<InMemoryRow> rows;
    for (int i = 0; i < 5; ++i) {
      rows.push_back(InMemoryRow{static_cast<u128>(i),
                                 expr::testing::json("{\"a\":" + std::to_string(i) + "}")});
    }
    return rows;
  }
};

// Derives directly from the conversion base and not from InMemorySelect, so it satisfies the
// capability's type while offering no rows. Refusals depends on that difference.
struct Opaque final : runtime::SelectConversion {};

// gtest builds a new fixture per test, so objects registered inside one test body, such as
// "doomed" or "numbers", are not seen by the others.
class LinkerStartDataflow : public ::testing::Test {
 protected:
  // The body can use rt_ although it is declared last: member initializers run before the
  // constructor body.
  LinkerStartDataflow() {
    EXPECT_TRUE(rt_.ns->register_object(
        std::make_shared<runtime::testing::TestObject>("five", [](runtime::CapabilityRequest& r) {
          // The provider is a factory: each call builds a new conversion that the caller owns, so
          // reads share no conversion state.
          r.provide<runtime::SelectCapability>(
              [] { return std::unique_ptr<runtime::SelectConversion>(std::make_unique<Five>()); });
        })));
    EXPECT_TRUE(rt_.ns->register_object(
        std::make_shared<runtime::testing::TestObject>("opaque", [](runtime::CapabilityRequest& r) {
          r.provide<runtime::SelectCapability>([] {
            return std::unique_ptr<runtime::SelectConversion>(std::make_unique<Opaque>());
          });
        })));
  }

  // A read that exercises bounds, condition and direction together. Over ids 0 to 4, the excluded
  // end 4 leaves 0 to 3, the condition drops 1, and the backwards scan hands out 3, 2, 0. The
  // tests' expected rows follow from this sequence, so changing any setting here changes them.
  static RootVertex read(std::string source, std::deque<Block> blocks = {}) {
    ReadInput in;
    in.source = std::move(source);
    in.projection.push_back(ex("a"));
    // Drops a row from the middle of the range, so the gap between 2 and 0 can come only from the
    // condition and not from the bounds.
    in.condition = ex("not (a = 1)");
    in.bounds.end = {IdBound::Kind::Excluded, 4};
    in.scan_direction = ScanDirection::Backwards;
    return RootVertex{ReadRecordsVertexInput{std::move(in)}, std::move(blocks)};
  }

  QueryRuntime rt_ = test_runtime();
};

TEST_F(LinkerStartDataflow, TheRootReadsThroughTheSelect) {
  Dataflow d;
  // The block runs over the rows left by the read: 3, 2, 0 become 30, 20, 0. col(0) is the single
  // projected column "a".
  d.root = read("five", {transform({"col(0) * 10"})});
  auto root = start_dataflow(std::move(d), runtime::TaskDescriptor{}, rt_);
  ASSERT_TRUE(root) << root.error().full_message();
  Collect sink;
  ASSERT_TRUE((*root)->run_to_completion(sink));
  EXPECT_EQ(sink.rows, (Rows{"30", "20", "0"}));
}

// An input-less root feeds its blocks exactly one row, so the constant transform yields one "x",
// quoted because the sink keeps JSON text. Setting trace makes the started root a TracedStream.
TEST_F(LinkerStartDataflow, InputlessAndTracedRoots) {
  Dataflow d;
  d.root = RootVertex{ScalarVertexInput{}, {}};
  d.root.blocks.push_back(transform({"'x'"}));
  d.trace = true;
  auto root = start_dataflow(std::move(d), runtime::TaskDescriptor{}, rt_);
  ASSERT_TRUE(root);
  // Only a borrowed pointer: root keeps ownership and has to outlive every use of traced below.
  auto* traced = dynamic_cast<TracedStream*>(root->get());
  ASSERT_NE(traced, nullptr);
  Collect sink;
  ASSERT_TRUE(traced->run_to_completion(sink));
  EXPECT_EQ(sink.rows, (Rows{"\"x\""}));
  // The trace reads the task's statistics through the traced pipeline's runtime context, where
  // the task is registered under the span's id.
  ASSERT_NE(traced->runtime_context_of(), nullptr);
  // Comparing inner() checks that the traced pipeline shares the fixture's underlying context,
  // which is why the snapshot taken from rt_ below can contain its task.
  EXPECT_EQ(traced->runtime_context_of()->inner(), rt_.context.inner());
  EXPECT_TRUE(traced->span().completed());
  EXPECT_TRUE(
      rt_.context->snapshot_tasks().contains(runtime::TaskId{traced->span().context().span_id}));
}

// The limit counts rows in scan order after the read's condition, so it keeps the first two of 3,
// 2, 0.
TEST_F(LinkerStartDataflow, RunVertexDrivesItsOutput) {
  Collect out;
  ASSERT_TRUE(run_vertex_traced(read("five", {limit(2)}), runtime::TaskDescriptor{}, rt_, out));
  EXPECT_EQ(out.rows, (Rows{"3", "2"}));
}

TEST_F(LinkerStartDataflow, Refusals) {
  // Gives the refusal text, or an empty string if the start unexpectedly succeeds, so error() is
  // never called on a success and the caller's comparison fails too.
  auto message = [&](Dataflow d) {
    auto r = start_dataflow(std::move(d), runtime::TaskDescriptor{}, rt_);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  Dataflow several;
  several.root = RootVertex{ScalarVertexInput{}, {}};
  // The root alone would start, as the input-less test shows, so this one extra vertex is what
  // causes the refusal.
  several.vertexes.push_back(DataflowVertex{ScalarVertexInput{}, 0, {}, {}, {}});
  EXPECT_EQ(message(std::move(several)),
            "the query engine cannot run a dataflow of several vertexes yet");
  Dataflow opaque;
  opaque.root = read("opaque");
  EXPECT_EQ(message(std::move(opaque)), "the select capability of opaque does not hand out rows");
  Dataflow missing;
  missing.root = read("nothing");
  EXPECT_FALSE(start_dataflow(std::move(missing), runtime::TaskDescriptor{}, rt_));
  // An object without a query engine deleter.
  Dataflow del;
  // "five" is registered but provides only a select, so the lookup by name succeeds and the
  // refusal concerns the capability.
  del.root = RootVertex{DeleteRecordsVertexInput{DeleteInput{.source = "five"}}, {}};
  EXPECT_EQ(message(std::move(del)),
            "the object does not provide the "
            "oskelqueries::capabilities::delete_json_records::DeleteJsonRecordsCapability "
            "capability");
}

// A delete root drives the object's deleter; the blocks over it see no row.
TEST_F(LinkerStartDataflow, TheRootDeletesThroughTheDeleter) {
  // Held jointly by the test and the provider, which passes it on to each deleter, so the test can
  // read it whatever the deleter's lifetime.
  auto log = std::make_shared<DeleteLog>();
  auto taken = std::make_shared<int>(0);
  ASSERT_TRUE(rt_.ns->register_object(std::make_shared<runtime::testing::TestObject>(
      "doomed", [log, taken](runtime::CapabilityRequest& r) {
        r.provide<runtime::DeleteJsonRecordsCapability>(
            [log, taken](std::shared_ptr<const runtime::DeleteSpecification>)
                -> Result<std::unique_ptr<runtime::DeleteJsonRecordsOperations>> {
              // Counts calls of the provider, not records: 0 after the refused start and 1 after
              // the successful one.
              ++*taken;
              ListDeleter::Records records;
              for (int i = 0; i < 4; ++i) {
                records.emplace_back(static_cast<u128>(i), "{\"a\":" + std::to_string(i) + "}");
              }
              return std::unique_ptr<runtime::DeleteJsonRecordsOperations>(
                  std::make_unique<ListDeleter>(std::move(records), log));
            });
      })));
  // A condition that fails to compile is returned before the deleter is taken.
  Dataflow refused;
  DeleteInput aggregate;
  aggregate.source = "doomed";
  // An aggregate has no meaning for a single record's test, so compiling this condition fails.
  aggregate.condition = ex("count(a) > 1");
  refused.root = RootVertex{DeleteRecordsVertexInput{std::move(aggregate)}, {}};
  ASSERT_FALSE(start_dataflow(std::move(refused), runtime::TaskDescriptor{}, rt_));
  EXPECT_EQ(*taken, 0);

  Dataflow d;
  DeleteInput del;
  del.source = "doomed";
  // Of the records 0 to 3 this matches 2 and 3. ListDeleter handles one record per call, so the
  // root has to call it repeatedly, yet finish it just once.
  del.condition = ex("a >= 2");
  d.root = RootVertex{DeleteRecordsVertexInput{std::move(del)}, {}};
  // Would emit "row" for any row that reached it, so an empty sink proves that deleted records are
  // not passed on.
  d.root.blocks.push_back(transform({"'row'"}));
  auto root = start_dataflow(std::move(d), runtime::TaskDescriptor{}, rt_);
  ASSERT_TRUE(root) << root.error().full_message();
  Collect sink;
  ASSERT_TRUE((*root)->run_to_completion(sink));
  EXPECT_TRUE(sink.rows.empty());
  EXPECT_EQ(log->deleted, (std::vector<u128>{2, 3}));
  EXPECT_EQ(log->finishes, 1);
  EXPECT_EQ(*taken, 1);
}

// Planned queries over a table whose rows {"a": i, "b": "x<i>"} (no "b" when i % 3 = 0) are
// held in memory, run through the root's start: what the root runs today, and more.
class Tens final : public InMemorySelect {
 public:
  std::vector<InMemoryRow> convert(const std::optional<PartitionKeys>& keys) override {
    mark_converted();
    if (keys) panic("partition keys are not supported by in-memory select");
    std::vector<InMemoryRow> rows;
    for (int i = 0; i < 10; ++i) {
      std::string text = "{\"a\":" + std::to_string(i);
      // The object is left open until the closing brace is added below, so "b" can be inserted: 4
      // gives {"a":4,"b":"x4"}, while 3 gives {"a":3}.
      if (i % 3 != 0) text += ",\"b\":\"x" + std::to_string(i) + "\"";
      rows.push_back(InMemoryRow{static_cast<u128>(i), expr::testing::json(text + "}")});
    }
    return rows;
  }
};

TEST_F(LinkerStartDataflow, PlannedQueries) {
  EXPECT_TRUE(rt_.ns->register_object(
      std::make_shared<runtime::testing::TestObject>("numbers", [](runtime::CapabilityRequest& r) {
        r.provide<runtime::ThisMembersMetadata>([] { return std::vector<std::string>{"a", "b"}; });
        r.provide<runtime::SelectCapability>(
            [] { return std::unique_ptr<runtime::SelectConversion>(std::make_unique<Tens>()); });
      })));
  // Takes a query text through parsing, planning, materializing, starting and running. A failed
  // stage returns no rows, which equals the expectation of the empty cases, so the EXPECT before
  // each return is what reports it. ASSERT cannot be used here because it returns void from a
  // lambda that returns Rows.
  auto run = [&](std::string_view text) -> Rows {
    auto parsed = parse_query(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) return {};
    auto planned = plan(std::move(*parsed), rt_.ns);
    EXPECT_TRUE(planned) << text;
    if (!planned) return {};
    QueryContext ctx{rt_.ns, rt_.context, nullptr};
    auto dataflow =
        materialize_dataflow(std::move(planned->plan), placement_preference(*planned), ctx);
    EXPECT_TRUE(dataflow) << text;
    if (!dataflow) return {};
    auto root = start_dataflow(std::move(*dataflow), runtime::TaskDescriptor{}, rt_);
    EXPECT_TRUE(root) << text << ": " << (root ? "" : root.error().full_message());
    if (!root) return {};
    Collect sink;
    EXPECT_TRUE((*root)->run_to_completion(sink)) << text;
    return sink.rows;
  };
  struct Case {
    std::string_view query;
    Rows rows;
  };
  // Rows 3 to 9 pass a > 2, and 3, 6 and 9 lack "b", hence "4 7". An aggregate over no rows still
  // yields one row: count(*) is 0, so adding 1 gives "1". The sum 45 is 0 through 9.
  const Case cases[] = {
      {"select a from numbers where a > 6", {"7", "8", "9"}},
      {"select a, b from numbers where a < 4", {"0 -", "1 \"x1\"", "2 \"x2\"", "3 -"}},
      {"select id() from numbers where a % 4 = 1", {"1", "5", "9"}},
      {"select a from numbers limit 2", {"0", "1"}},
      {"select a from numbers where a > 3 limit 0", {}},
      {"select count(*) from numbers", {"10"}},
      {"select count(b), count(*) from numbers where a > 2", {"4 7"}},
      {"select count(*) + 1 from numbers where a > 100", {"1"}},
      {"select sum(a), min(b), max(a) from numbers", {"45 \"x1\" 9"}},
      {"select 1 + 2, 'x'", {"3 \"x\""}},
      {"select 1 where 1 > 2", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.query), c.rows) << c.query;
}

// The pump answers true once the source is finished and false while rows may remain. FixedRows
// keeps its position, so successive calls continue where the last one stopped.
TEST(LinkerSourcePump, TheRowBudgetBoundsAStep) {
  FixedRows rows({{"1"}, {"2"}, {"3"}, {"4"}, {"5"}});
  Collect sink;
  auto first = pump_source(rows, sink, 2u);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(sink.rows.size(), 2u);
  // Without a budget the pump takes a single source step, which is one row for FixedRows.
  auto one = pump_source(rows, sink, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  EXPECT_EQ(sink.rows.size(), 3u);
  // Only two rows are left, so the source ends before the budget of 10 is used up and the answer
  // is true.
  auto rest = pump_source(rows, sink, 10u);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(*rest);
  EXPECT_EQ(sink.rows, (Rows{"1", "2", "3", "4", "5"}));
}

TEST(LinkerSourcePump, RunToCompletionMergesTheStatusFlag) {
  QueryRuntime rt = test_runtime();
  runtime::TaskExecutionContext task(rt.context, runtime::TaskDescriptor{});
  FixedRows rows({{"1"}, {"2"}, {"3"}});
  Collect sink;
  // The sink stores the second row and then answers Stop, so two rows are kept and the third is
  // not requested. Stopping early still counts as success, and the flag passed in reaches the
  // task's statistics.
  sink.stop_after = 2;
  ASSERT_TRUE(run_scan_to_completion(rows, sink, task, true));
  EXPECT_EQ(sink.rows.size(), 2u);
  EXPECT_EQ(task.stats().status_flag, std::optional<bool>(true));
}

}  // namespace
}  // namespace oskel::queries
