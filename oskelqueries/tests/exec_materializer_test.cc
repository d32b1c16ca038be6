// The dataflow materializer, the vertex input compiler's refusals and the pieces of scheduling
// that need no threads: vertexes and ports of serial and parallel levels, requirements by depth
// and placement, the one snapshot per dataflow, the remote placement check, port channel
// capacities and the rowset cache key.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/testing/namespace_test_objects.h"
#include "oskel/queries/capabilities/create_snapshot.h"
#include "oskel/queries/exec/dataflow.h"
#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/queries/exec/rowset_cache_key.h"
#include "oskel/queries/exec/scheduling.h"
#include "oskel/queries/exec/vertex_input.h"
#include "oskel/runtime/capabilities/create_snapshot.h"
#include "oskel/runtime/capabilities/partition_select.h"
#include "oskel/runtime/capabilities/run_job.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/hex.h"
#include "oskel/std/panic.h"

namespace oskel::queries {
namespace {

using runtime::testing::TestObject;

// The source that the fake snapshot capability adds. Its id is the running number of the snapshot,
// 1 for the first one made.
struct SnapshotSource {
  static constexpr std::string_view kTypeName = "test::SnapshotSource";
  int id = 0;
};

// Shared between the fixture and the fake operations, which are made afresh for each request and
// so cannot keep counts of their own.
struct Counters {
  std::atomic<int> snapshots{0};
  std::atomic<int> partition_calls{0};
  // Whether the snapshot existed when `partitions` was first called.
  std::atomic<bool> snapshot_before_partitions{false};
};

class CountingSnapshot final : public QueryCreateSnapshot {
 public:
  explicit CountingSnapshot(std::shared_ptr<Counters> c) : c_(std::move(c)) {}
  Result<void> create(Snapshot& snapshot) const override {
    // `create` is const, so the count lives behind the shared pointer. Tests read it to prove that
    // a dataflow makes one snapshot, or none.
    ++c_->snapshots;
    snapshot.add(std::make_shared<const SnapshotSource>(SnapshotSource{c_->snapshots.load()}));
    return {};
  }

 private:
  std::shared_ptr<Counters> c_;
};

// Carries its index, so that a test can tell which partition a vertex was given.
struct NumberedPartition final : SourcePartition {
  explicit NumberedPartition(int n) : n(n) {}
  int n;
};

// Lists n partitions but refuses to read them: materializing only plans the work, and a test that
// got as far as reading would see the error.
class FakePartitions final : public QueryPartitionSelect {
 public:
  FakePartitions(int n, std::shared_ptr<Counters> c) : n_(n), c_(std::move(c)) {}
  Result<std::vector<PartitionHandle>> partitions(const Snapshot& snapshot,
                                                  const PartitionRequest&) const override {
    // The increment yields the old value, so only the first call sees 0 and records whether the
    // snapshot was already filled. Later calls leave the flag alone.
    if (c_->partition_calls++ == 0) c_->snapshot_before_partitions = !snapshot.empty();
    std::vector<PartitionHandle> out;
    for (int i = 0; i < n_; ++i) out.push_back(std::make_shared<NumberedPartition>(i));
    return out;
  }
  Result<std::unique_ptr<value::RowStream>> select_partition(const Snapshot&,
                                                             const PartitionHandle&,
                                                             const runtime::TaskDescriptor&,
                                                             const QueryRuntime&, std::deque<Block>,
                                                             SelectRequest) const override {
    return fail(ExecutionError::unsupported("reading a fake partition").to_error());
  }

 private:
  int n_;
  std::shared_ptr<Counters> c_;
};

ReadInput read_of(std::string source) {
  ReadInput r;
  r.source = std::move(source);
  return r;
}

// A level without a placement is serial: its input is read by one vertex, without asking the
// source for partitions.
QueryPlan serial_read(std::string source) {
  QueryPlan level;
  level.input = read_of(std::move(source));
  return level;
}

// Setting a placement is what makes the level parallel, with one vertex for each partition that
// the source lists.
QueryPlan parallel_read(std::string source) {
  QueryPlan level = serial_read(std::move(source));
  level.placement = Placement{};
  level.placement->partitioning = UnconstrainedPartitioning{};
  return level;
}

// Puts a serial level on top. The topmost level becomes the root, which is not among the vertexes,
// so a read has to be wrapped once to become a vertex.
QueryPlan over(QueryPlan inner) {
  QueryPlan level;
  level.input = LayerInput(std::move(inner));
  return level;
}

// The cells belong to the whole process and keep counting across tests, so tests compare a value
// taken before with one taken after, never an absolute number.
std::uint64_t metric(std::size_t i) { return runtime::QueryMetrics::get().cells[i].load(); }

// The message of the panic that `f` raises; empty when it raises none.
template <class F>
std::string panic_message(F&& f) {
  // A call that returns normally gives a filled result, hence the empty text. Comparing with the
  // exact message therefore also proves that the panic happened.
  auto r = catch_panic(std::forward<F>(f));
  return r ? std::string() : r.error().message();
}

// Requirements are compared as sets, so the order in which a test lists them does not matter.
TextSet texts(std::initializer_list<std::string_view> list) {
  TextSet out;
  for (auto t : list) out.insert(std::string(t));
  return out;
}

class Materializer : public ::testing::Test {
 protected:
  // Registers "three" and "none" as partitioned sources, and "sys_storage" as the object that
  // makes snapshots. The callbacks hold a plain pointer to the fixture, so the namespace must not
  // be asked for capabilities after the fixture is gone. A constructor cannot use the ASSERT
  // macros, which return from the function.
  Materializer() {
    auto partitioned = [this](int n) {
      return [this, n](runtime::CapabilityRequest& r) {
        r.provide<runtime::PartitionSelectCapability>([this, n] {
          return std::unique_ptr<runtime::PartitionSelectOperations>(
              std::make_unique<FakePartitions>(n, counters_));
        });
      };
    };
    EXPECT_TRUE(ns_->register_object(std::make_shared<TestObject>("three", partitioned(3))));
    EXPECT_TRUE(ns_->register_object(std::make_shared<TestObject>("none", partitioned(0))));
    EXPECT_TRUE(ns_->register_object(
        std::make_shared<TestObject>("sys_storage", [this](runtime::CapabilityRequest& r) {
          r.provide<runtime::CreateSnapshotCapability>([this] {
            return std::unique_ptr<runtime::CreateSnapshotOperations>(
                std::make_unique<CountingSnapshot>(counters_));
          });
        })));
  }

  // Each call makes a new runtime context over the same namespace. A test that compares task ids
  // must keep one context and use it for both sides.
  QueryContext context() {
    return QueryContext{ns_, runtime::RuntimeExecutionContext::standalone({}), nullptr};
  }

  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  runtime::NamespaceHandle ns_ = runtime::Namespace::create();
};

// A default plan has a scalar input and reads nothing, so there is nothing to schedule and no
// snapshot to take. The dataflow is still counted, while the vertex count stays put.
TEST_F(Materializer, AScalarRootHasNoVertexesAndNoSnapshot) {
  const std::uint64_t dataflows = metric(15), vertexes = metric(16);
  auto dataflow = materialize_dataflow(QueryPlan{}, kPlacementNone, context());
  ASSERT_TRUE(dataflow) << dataflow.error().message();
  EXPECT_TRUE(std::holds_alternative<ScalarVertexInput>(dataflow->root.input));
  EXPECT_TRUE(dataflow->vertexes.empty());
  EXPECT_EQ(dataflow->snapshot, nullptr);
  EXPECT_EQ(counters_->snapshots, 0);
  EXPECT_EQ(metric(15), dataflows + 1);
  EXPECT_EQ(metric(16), vertexes);
}

TEST_F(Materializer, ThreePartitionsAreThreeSegmentsOfOnePort) {
  const std::uint64_t vertexes = metric(16);
  auto ctx = context();
  auto dataflow = materialize_dataflow(over(parallel_read("three")), kPlacementNone, ctx);
  ASSERT_TRUE(dataflow) << dataflow.error().message();
  const auto* port = std::get_if<PortVertexInput>(&dataflow->root.input);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->port.segment_count, 3u);
  EXPECT_FALSE(port->port.sequential);
  ASSERT_EQ(dataflow->vertexes.size(), 3u);
  // The index ties everything together: vertex i reads partition i and writes segment i of the
  // port that the root reads.
  for (std::uint32_t i = 0; i < 3; ++i) {
    const DataflowVertex& v = dataflow->vertexes[i];
    EXPECT_EQ(v.output.port, port->port.id);
    EXPECT_EQ(v.output.segment, i);
    EXPECT_EQ(v.requirements, texts({"v2", "sched_class_0"}));
    // The job id is the id of the task in the context that was passed in, which is why this test
    // holds on to `ctx`.
    EXPECT_EQ(v.job_id, ctx.task->task_id());
    const auto* read = std::get_if<ReadPartitionVertexInput>(&v.input);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(static_cast<const NumberedPartition&>(*read->partition).n, static_cast<int>(i));
  }
  // A version-4 UUID names the port.
  EXPECT_EQ(static_cast<unsigned>(port->port.id >> 76) & 0xFu, 4u);
  // Three partitions share one snapshot, and it was filled before the source was asked to list
  // them.
  EXPECT_EQ(counters_->snapshots, 1);
  EXPECT_TRUE(counters_->snapshot_before_partitions);
  ASSERT_NE(dataflow->snapshot, nullptr);
  EXPECT_NE(dataflow->snapshot->get<SnapshotSource>(), nullptr);
  EXPECT_EQ(metric(16), vertexes + 3);
}

// An empty source is no error. The port exists with zero segments and no vertex writes to it, yet
// the snapshot is made, since listing the partitions needs one.
TEST_F(Materializer, NoPartitionsGiveASegmentCountOfZero) {
  auto dataflow = materialize_dataflow(over(parallel_read("none")), kPlacementNone, context());
  ASSERT_TRUE(dataflow);
  EXPECT_EQ(std::get<PortVertexInput>(dataflow->root.input).port.segment_count, 0u);
  EXPECT_TRUE(dataflow->vertexes.empty());
  EXPECT_EQ(counters_->snapshots, 1);
}

TEST_F(Materializer, DepthsAndLocalPlacementDownAChain) {
  // root <- A (serial, reads B's port) <- B (parallel, three partitions).
  auto dataflow =
      materialize_dataflow(over(over(parallel_read("three"))), kPlacementLocal, context());
  ASSERT_TRUE(dataflow);
  ASSERT_EQ(dataflow->vertexes.size(), 4u);
  // The serial level directly below the root comes first, with scheduling class 0. The class grows
  // by one with each level further down, so the three partition reads have class 1.
  EXPECT_EQ(dataflow->vertexes[0].requirements, texts({"v2", "sched_class_0", "local"}));
  const auto& a_port = std::get<PortVertexInput>(dataflow->vertexes[0].input).port;
  EXPECT_EQ(a_port.segment_count, 3u);
  // Starts at 1 because vertex 0 is the serial level. All three write to the port that this level
  // reads, and local placement marks every vertex, not just the lowest ones.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(dataflow->vertexes[i].requirements, texts({"v2", "sched_class_1", "local"}));
    EXPECT_EQ(dataflow->vertexes[i].output.port, a_port.id);
  }
  EXPECT_NE(a_port.id, std::get<PortVertexInput>(dataflow->root.input).port.id);
  EXPECT_EQ(counters_->snapshots, 1);
}

TEST_F(Materializer, StorageVertexesStayLocalAndRemoteNeedsARunner) {
  // A serial read requires "local" whatever the query asked.
  auto local = materialize_dataflow(over(serial_read("three")), kPlacementRemote, context());
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_EQ(local->vertexes.size(), 1u);
  EXPECT_EQ(local->vertexes[0].requirements, texts({"v2", "sched_class_0", "local"}));
  // A serial read takes no part in snapshots, so none is made for this plan.
  EXPECT_EQ(local->snapshot, nullptr);

  // Remote segments with no remote runner attached would never run: refused at once.
  auto remote = materialize_dataflow(over(parallel_read("three")), kPlacementRemote, context());
  ASSERT_FALSE(remote);
  EXPECT_NE(remote.error().message().find("\"remote\""), std::string::npos)
      << remote.error().message();

  // With a pile whose remote runner is attached, the segments require "remote".
  JobPile pile(1, QueueTimeout{});
  // Set before the pile is copied into the callbacks below, so it is in place when the
  // materializer asks whether remote segments can run.
  pile.set_remote_runner_attached(true);
  ASSERT_TRUE(ns_->register_object(
      std::make_shared<TestObject>("sys_jobs", [pile](runtime::CapabilityRequest& r) {
        r.provide<runtime::RunJobCapability>([pile] {
          return std::unique_ptr<runtime::RunJobOperations>(
              std::make_unique<JobPileOperations>(pile));
        });
      })));
  // The same plan that was refused above now passes; the only change is the registered "sys_jobs"
  // object.
  auto placed = materialize_dataflow(over(parallel_read("three")), kPlacementRemote, context());
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_EQ(placed->vertexes.size(), 3u);
  for (const auto& v : placed->vertexes) {
    EXPECT_EQ(v.requirements, texts({"v2", "sched_class_0", "remote"}));
  }
}

// A plan of the wrong shape is a mistake in the program, not in the query, so it panics instead of
// returning an error. The first plan has its parallel level at the root; the second asks for
// partitions of a scalar input.
TEST_F(Materializer, BrokenPlansStopTheProgram) {
  EXPECT_EQ(
      panic_message([&] { (void)materialize_dataflow(parallel_read("three"), 0, context()); }),
      "unexpected parallel layer at root");
  QueryPlan scalar;
  scalar.placement = Placement{};
  EXPECT_EQ(
      panic_message([&] { (void)materialize_dataflow(over(std::move(scalar)), 0, context()); }),
      "only read inputs can be parallelized");
}

TEST_F(Materializer, ErrorsOfTheSourceEndTheQuery) {
  auto missing = materialize_dataflow(over(parallel_read("nothing")), 0, context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "nothing is not registered");
  // The source is looked up before the snapshot is made, so an unknown name costs no snapshot.
  EXPECT_EQ(counters_->snapshots, 0);
}

// The smaller of the given count and 1000: 10 stays 10 and 5000 becomes 1000. An unknown count
// gets the full 1000.
TEST(PortChannel, CapacityIsThePortsBelowAThousand) {
  EXPECT_EQ(port_channel_capacity(5000), 1000u);
  EXPECT_EQ(port_channel_capacity(std::nullopt), 1000u);
  EXPECT_EQ(port_channel_capacity(10), 10u);
  EXPECT_EQ(port_channel_capacity(1000), 1000u);
}

// ---- the vertex input compiler's refusals ------------------------------------------------------

std::vector<std::size_t> row_widths(value::RowStream& stream) {
  struct Sink final : value::RowSink {
    Result<value::RowAnswer> push_row(std::span<const value::Value> row) override {
      rows.push_back(row.size());
      return value::RowAnswer::Continue;
    }
    Result<value::RowAnswer> push_encoded_row(value::EncodedRow&&) override {
      return value::RowAnswer::Stop;
    }
    std::vector<std::size_t> rows;
  } sink;
  EXPECT_TRUE(stream.run_to_completion(sink));
  return sink.rows;
}

// Each input gets a snapshot exactly when it must not have one, or lacks it when it needs one. The
// refusal has to come before the input's metric is raised, so that refused inputs are not counted.
TEST_F(Materializer, VertexInputsCheckTheirSnapshotBeforeCounting) {
  // Left empty on purpose: its mere presence is enough to be refused.
  auto snapshot = std::make_shared<Snapshot>();
  const QueryRuntime rt{ns_, runtime::RuntimeExecutionContext::standalone({}), std::nullopt};
  struct Case {
    VertexInput input;
    bool with_snapshot;
    std::size_t metric;
    std::string_view message;
  };
  std::vector<Case> cases;
  cases.push_back({ReadRecordsVertexInput{read_of("three")}, true, 10,
                   "snapshots are not supported by unpartitioned reads"});
  // The partition is null and is never reached, because the missing snapshot is refused first.
  cases.push_back({ReadPartitionVertexInput{read_of("three"), nullptr}, false, 11,
                   "partitioned reads require a snapshot"});
  cases.push_back({ExecutePartitionVertexInput{PartitionExecuteData{"sp_x", {}, 0}, nullptr}, false,
                   13, "partitioned stored procedures require a snapshot"});
  DeleteInput del;
  del.source = "three";
  cases.push_back(
      {DeleteRecordsVertexInput{del}, true, 14, "snapshots are not supported by deletes"});
  for (Case& c : cases) {
    // Read anew for each case, since each input kind has its own cell.
    const std::uint64_t before = metric(c.metric);
    VertexInputRequest request{
        std::move(c.input), {}, rt, {}, std::nullopt, c.with_snapshot ? snapshot : nullptr};
    auto stream = compile_vertex_input(std::move(request));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), c.message);
    EXPECT_EQ(metric(c.metric), before) << c.message;
  }

  // Ports go the other way round: the metric is raised first, and only then is the missing
  // receiver refused, so the count grows by one although no stream comes back.
  const std::uint64_t ports = metric(8);
  auto port = compile_vertex_input(
      VertexInputRequest{PortVertexInput{}, {}, rt, {}, std::nullopt, nullptr});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "an input port should come with a receiver");
  EXPECT_EQ(metric(8), ports + 1);

  const std::uint64_t scalars = metric(9);
  auto scalar = compile_vertex_input(
      VertexInputRequest{ScalarVertexInput{}, {}, rt, {}, std::nullopt, nullptr});
  ASSERT_TRUE(scalar);
  // A scalar input gives exactly one row with no columns, which is what lets a query without a
  // source produce a result.
  EXPECT_EQ(row_widths(**scalar), std::vector<std::size_t>{0});
  EXPECT_EQ(metric(9), scalars + 1);
}

TEST(QuerySnapshot, HoldsOneSource) {
  Snapshot s;
  EXPECT_TRUE(s.empty());
  s.add(std::make_shared<const SnapshotSource>(SnapshotSource{7}));
  ASSERT_NE(s.get<SnapshotSource>(), nullptr);
  EXPECT_EQ(s.get<SnapshotSource>()->id, 7);
  EXPECT_EQ(s.find(runtime::type_identity("other")), nullptr);
  // The second source has the same type as the first; it is still refused, not put in its place.
  EXPECT_EQ(panic_message([&] { s.add(std::make_shared<const SnapshotSource>()); }),
            "snapshots with multiple sources are not currently supported");
}

// ---- the rowset cache key ---------------------------------------------------------------------

TEST(RowsetCacheKey, TheCanonicalTextAndItsDigestInAnyOrder) {
  using E = RowsetCacheKeyEntry;
  // The entries are added as 9, then 7, but the text lists 7 first: it is sorted by identifier,
  // not by insertion. An absent range is left out, and the overall start and end close the text.
  RowsetCacheKeySource source;
  source.entries.push_back(E{9, std::nullopt, std::nullopt});
  source.entries.push_back(E{7, E::IdRange{1, 5}, E::ByteRange{0, 4096}});
  source.start = 10;
  source.end = 20;
  EXPECT_EQ(rowset_cache_key_text(source), "7 id[1..5] bytes[0..4096], 9 @10..20");
  const std::string expected = "87b0e0c4fed5e8e2f2836b1550da6692048d45edd8ce9fb93315cde889f84d4c";
  EXPECT_EQ(hex_text(rowset_cache_key(source)), expected);
  // Swapping the entries must not change the key, or the same rowset would miss its own cached
  // result.
  std::swap(source.entries[0], source.entries[1]);
  EXPECT_EQ(hex_text(rowset_cache_key(source)), expected);

  // Equal identifiers: absent ranges first, then by start and end.
  RowsetCacheKeySource ties;
  // The id range is compared before the byte range. The entry with only bytes[5..6] has no id
  // range, so it comes before both id entries, and id[2..4] precedes id[2..9] by its end.
  ties.entries = {E{3, E::IdRange{2, 9}, std::nullopt}, E{3, std::nullopt, E::ByteRange{5, 6}},
                  E{3, E::IdRange{2, 4}, std::nullopt}, E{3, std::nullopt, std::nullopt}};
  EXPECT_EQ(rowset_cache_key_text(ties), "3, 3 bytes[5..6], 3 id[2..4], 3 id[2..9] @0..0");
  // No entries: the overall range alone.
  EXPECT_EQ(rowset_cache_key_text(RowsetCacheKeySource{}), " @0..0");
  EXPECT_EQ(rowset_cache_key(RowsetCacheKeySource{}).size(), 32u);
  // A text of many 64-byte blocks: the order of the entries still does not matter.
  RowsetCacheKeySource many;
  // The largest 128-bit value has 39 decimal digits, so forty entries easily pass a thousand
  // characters.
  for (int i = 0; i < 40; ++i) {
    many.entries.push_back(E{static_cast<u128>(i), E::IdRange{0, ~u128{0}}, std::nullopt});
  }
  EXPECT_GT(rowset_cache_key_text(many).size(), 1000u);
  auto reversed = many;
  std::reverse(reversed.entries.begin(), reversed.entries.end());
  EXPECT_EQ(rowset_cache_key(many), rowset_cache_key(reversed));
}

TEST(RowsetCacheKey, CacheabilityBound) {
  // The bound is widened to 128 bits before the shift, since shifting a 64-bit value by 64 is
  // undefined. For bound 5 this is the last value accepted, and one more is refused. Without a
  // bound nothing is cacheable, not even 0.
  const u128 limit = (u128{5} << 64) - 3'000'000'000ULL;
  EXPECT_TRUE(partition_cacheable(5, limit));
  EXPECT_FALSE(partition_cacheable(5, limit + 1));
  EXPECT_FALSE(partition_cacheable(std::nullopt, 0));
  // A bound of 0 leaves no room below the margin: nothing is cacheable (no wrap-around).
  EXPECT_FALSE(partition_cacheable(0, 0));
}

}  // namespace
}  // namespace oskel::queries
