// Queries on an assembled store run through the dataflow: the root pulls rows that managed
// threads produce from the job pile. A system table read, counts over a partitioned source (a
// stand-in for the event stream's partitioned reads, over the store's real snapshot), a
// cancelled query that gives its job pile slot back, and procedure calls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "query_test_support.h"
#include "oskel/testing/namespace_test_objects.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/oskel/tables/stream_object_snapshot.h"
#include "oskel/queries/capabilities/object_metadata.h"
#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/exec/partition_select.h"
#include "oskel/queries/linker/link.h"
#include "oskel/runtime/capabilities/flags.h"
#include "oskel/runtime/capabilities/partition_select.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/runtime/task_context.h"
#include "oskel/value/json/write.h"

namespace oskel::query {
namespace {

namespace fs = std::filesystem;
using value::Value;

using TempDir = test_support::TempDir;

using Collect = test_support::CollectRows;

// Steps the query until it reports Finished and returns the rows gathered on the way. Any other
// step, Stop included, only leads to the next one. An error leaves through OSKEL_TRY, so the rows
// collected before it are dropped and the caller sees the failure alone.
Result<std::vector<std::string>> read_all(RunningQuery& query) {
  Collect sink;
  while (true) {
    value::StreamStep s = OSKEL_TRY(query.run_step(sink));
    if (s == value::StreamStep::Finished) break;
  }
  return sink.rows;
}

// `rows` empty rows of the request's projection width.
class RowsStream final : public value::RowStream {
 public:
  // The same row of `width` default values is pushed each time, so a partition costs one row of
  // memory whatever its count.
  RowsStream(std::uint64_t rows, std::size_t width, runtime::TaskExecutionContext task)
      : left_(rows), row_(width), task_(std::move(task)) {}
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (left_ == 0) return value::StreamStep::Finished;
    --left_;
    // Checked for every row, so a failed check ends the stream with that error at the next row
    // instead of after the whole partition. The row is already taken off `left_` by then and is
    // not pushed again.
    OSKEL_TRY(task_.check_budget());
    const value::RowAnswer a = OSKEL_TRY(sink.push_row(row_));
    // A sink that wants no more rows is answered with Stop, which keeps an early end apart from
    // Finished, the end of the rows.
    return a == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (true) {
      // Finished and Stop both end the run as a success; a failure has already left through
      // OSKEL_TRY.
      if (OSKEL_TRY(run_step(sink)) != value::StreamStep::Continue) return {};
    }
  }

 private:
  std::uint64_t left_;
  std::vector<Value> row_;
  runtime::TaskExecutionContext task_;
};

// Carries the row count from partitions() to select_partition(). The sources below cast a handle
// back to this type without a check, so they may only be given handles that they made themselves.
struct SizedPartition final : queries::SourcePartition {
  explicit SizedPartition(std::uint64_t rows) : rows(rows) {}
  std::uint64_t rows;
};

// A partitioned source of `partitions` partitions of `rows` rows each; it reads through the
// query's snapshot, which must hold the store's read.
class Partitioned final : public queries::QueryPartitionSelect {
 public:
  Partitioned(int partitions, std::uint64_t rows) : partitions_(partitions), rows_(rows) {}
  Result<std::vector<queries::PartitionHandle>> partitions(
      const queries::Snapshot& snapshot, const queries::PartitionRequest&) const override {
    // Without the store's read in the snapshot the query fails here, so a correct count also shows
    // that the snapshot reached the source. select_partition() repeats the test, because it
    // receives a snapshot of its own.
    if (snapshot.get<tables::StorageEngineSnapshot>() == nullptr) {
      return fail(queries::ExecutionError::unsupported("a snapshot without the store").to_error());
    }
    std::vector<queries::PartitionHandle> out;
    // With `partitions_` at 0 the loop adds nothing and the empty list is a valid answer, the case
    // that p0 covers.
    for (int i = 0; i < partitions_; ++i) out.push_back(std::make_shared<SizedPartition>(rows_));
    return out;
  }
  Result<std::unique_ptr<value::RowStream>> select_partition(
      const queries::Snapshot& snapshot, const queries::PartitionHandle& partition,
      const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
      std::deque<queries::Block> blocks, queries::SelectRequest request) const override {
    if (snapshot.get<tables::StorageEngineSnapshot>() == nullptr) {
      return fail(queries::ExecutionError::unsupported("a snapshot without the store").to_error());
    }
    // The rows are as wide as the request's projection, and the task context is built from this
    // partition's own task, so the budget check in RowsStream applies to that task.
    auto source = std::make_unique<RowsStream>(
        static_cast<const SizedPartition&>(*partition).rows, request.projection.size(),
        runtime::TaskExecutionContext(runtime.context, task));
    return queries::link_select_source(std::move(source), std::move(blocks), task, runtime);
  }

 private:
  int partitions_;
  std::uint64_t rows_;
};

// Registers as a partition-aware object whose capability builds a new Partitioned on each request.
// The lambdas capture both numbers by value, because they run after this function has returned.
runtime::ObjectHandle partitioned(std::string name, int partitions, std::uint64_t rows) {
  return std::make_shared<runtime::testing::TestObject>(
      std::move(name), [partitions, rows](runtime::CapabilityRequest& r) {
        runtime::provide_partition_aware_metadata(r);
        r.provide<runtime::PartitionSelectCapability>([partitions, rows] {
          return std::unique_ptr<runtime::PartitionSelectOperations>(
              std::make_unique<Partitioned>(partitions, rows));
        });
      });
}

// A partition that gives `rows` rows and then fails with a read error naming a file.
class FailingStream final : public value::RowStream {
 public:
  // With `rows` at 0 the first step already fails, which is how FailingPartitioned uses it.
  FailingStream(std::uint64_t rows, std::size_t width) : left_(rows), row_(width) {}
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    // AFailedPartitionIsTheQuerysError searches for this exact text, so the two must change
    // together.
    if (left_ == 0) return fail(Error::generic("reading s.a.span at offset 8192 failed"));
    --left_;
    const value::RowAnswer a = OSKEL_TRY(sink.push_row(row_));
    return a == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (true) {
      // This stream never reports Finished: the loop ends in success only when the sink stops it,
      // and otherwise with the read error.
      if (OSKEL_TRY(run_step(sink)) != value::StreamStep::Continue) return {};
    }
  }

 private:
  std::uint64_t left_;
  std::vector<Value> row_;
};

// Partitions of which the last one fails; the others give their rows.
class FailingPartitioned final : public queries::QueryPartitionSelect {
 public:
  explicit FailingPartitioned(int partitions) : partitions_(partitions) {}
  Result<std::vector<queries::PartitionHandle>> partitions(
      const queries::Snapshot&, const queries::PartitionRequest&) const override {
    std::vector<queries::PartitionHandle> out;
    for (int i = 0; i < partitions_; ++i) {
      // A size of 0 marks the partition that is to fail. Four partitions get the sizes 50, 50, 50
      // and 0, so good rows are flowing while the last one breaks.
      out.push_back(std::make_shared<SizedPartition>(i + 1 == partitions_ ? 0 : 50));
    }
    return out;
  }
  Result<std::unique_ptr<value::RowStream>> select_partition(
      const queries::Snapshot&, const queries::PartitionHandle& partition,
      const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
      std::deque<queries::Block> blocks, queries::SelectRequest request) const override {
    const std::uint64_t rows = static_cast<const SizedPartition&>(*partition).rows;
    std::unique_ptr<value::RowStream> source;
    // Here 0 means failure, not an empty partition as it does in Partitioned.
    if (rows == 0) {
      source = std::make_unique<FailingStream>(0, request.projection.size());
    } else {
      source = std::make_unique<RowsStream>(rows, request.projection.size(),
                                            runtime::TaskExecutionContext(runtime.context, task));
    }
    return queries::link_select_source(std::move(source), std::move(blocks), task, runtime);
  }

 private:
  int partitions_;
};

runtime::ObjectHandle failing_partitioned(std::string name, int partitions) {
  return std::make_shared<runtime::testing::TestObject>(
      std::move(name), [partitions](runtime::CapabilityRequest& r) {
        runtime::provide_partition_aware_metadata(r);
        r.provide<runtime::PartitionSelectCapability>([partitions] {
          return std::unique_ptr<runtime::PartitionSelectOperations>(
              std::make_unique<FailingPartitioned>(partitions));
        });
      });
}

class QueryDataflow : public ::testing::Test {
 protected:
  // Not called by a SetUp, so each test must call it first, with the number of job slots it needs.
  // A query that finds no free slot waits in the queue for up to three seconds.
  void open(std::uint64_t active_jobs = 2) {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 4;
    o.max_active_jobs = active_jobs;
    o.job_queue_timeout = std::chrono::seconds(3);
    o.store_path = dir_.path / "s.oskel";
    auto store = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  // Closes the store while its directory still exists. The check covers a test whose open() failed
  // and left no store.
  ~QueryDataflow() override {
    if (store_) assembly::StoreNamespace::close(store_);
  }

  // Runs a statement to its end under a fresh token that nobody cancels. A failure to begin and a
  // failure while rows flow come back in the same way.
  Result<std::vector<std::string>> run(std::string_view text) {
    RunningQuery query = OSKEL_TRY(begin_query(store_, text, runtime::CancellationToken()));
    return read_all(query);
  }

  // Declared before `store_` so that it is destroyed after it: the directory is removed only once
  // the handle is gone.
  TempDir dir_;
  runtime::NamespaceHandle store_;
};

// Reads a cell by its position, so reordering the cells would break the tests that use it. The
// cells are shared by the whole process; tests take a reading first and compare the difference.
std::uint64_t query_metric(std::size_t i) { return runtime::QueryMetrics::get().cells[i].load(); }

TEST_F(QueryDataflow, ASystemTableRead) {
  open();
  const std::uint64_t reads = query_metric(10);
  auto rows = run("select name from sys_metrics where name = 'DATAFLOW_MATERIALIZE'");
  ASSERT_TRUE(rows) << rows.error().full_message();
  // Text values are collected in JSON form, hence the quotes inside the expected string.
  EXPECT_EQ(*rows, std::vector<std::string>{"\"DATAFLOW_MATERIALIZE\""});
  auto all = run("select * from sys_metrics");
  ASSERT_TRUE(all) << all.error().full_message();
  EXPECT_GT(all->size(), 40u);
  // Two statements have read the table since the first reading, so the cell must have grown by two
  // or more.
  EXPECT_GE(query_metric(10), reads + 2);
}

TEST_F(QueryDataflow, CountsOverZeroOneAndManyPartitions) {
  open();
  ASSERT_TRUE(store_->register_object(partitioned("p0", 0, 5)));
  ASSERT_TRUE(store_->register_object(partitioned("p1", 1, 5)));
  ASSERT_TRUE(store_->register_object(partitioned("p12", 12, 2500)));
  const std::uint64_t partitions = query_metric(11);
  const std::uint64_t local = query_metric(7);
  struct Case {
    std::string_view query;
    std::string count;
  };
  // The expected counts are partitions times rows: 0 × 5 = 0, 1 × 5 = 5 and 12 × 2500 = 30000. A
  // source without partitions must still answer one row holding 0.
  const Case cases[] = {
      {"select count(*) from p0", "0"},
      {"select count(*) from p1", "5"},
      {"select count(*) from p12", "30000"},
  };
  for (const Case& c : cases) {
    auto rows = run(c.query);
    ASSERT_TRUE(rows) << c.query << ": " << rows.error().full_message();
    EXPECT_EQ(*rows, std::vector<std::string>{c.count}) << c.query;
  }
  // 0 + 1 + 12 partitions over the three queries make 13.
  EXPECT_EQ(query_metric(11), partitions + 13);
  // Every vertex but the roots ran on a managed thread: the count's vertex of each query and
  // one per partition.
  EXPECT_EQ(query_metric(7), local + 3 + 13);
}

TEST_F(QueryDataflow, ACancelledQueryGivesItsSlotBack) {
  open(1);
  // Far more rows than the ports hold: its vertexes block on their channels while nobody pulls.
  ASSERT_TRUE(store_->register_object(partitioned("big", 4, 1'000'000)));
  ASSERT_TRUE(store_->register_object(partitioned("small", 2, 3)));
  runtime::CancellationToken token;
  {
    // The inner scope matters: the cancelled query is destroyed at its end, before the next one
    // asks for the only slot.
    auto blocked = begin_query(store_, "select count(*) from big", token);
    ASSERT_TRUE(blocked) << blocked.error().full_message();
    token.cancel();
    Collect sink;
    // Steps go on until an error or the end. The cancellation must surface as an error, so
    // reaching Finished fails the test.
    auto step = blocked->run_step(sink);
    while (step && *step != value::StreamStep::Finished) step = blocked->run_step(sink);
    ASSERT_FALSE(step);
  }
  // The pile has one slot: the next query runs only when the cancelled one left it (else it
  // times out in the queue after 3 seconds).
  const auto started = std::chrono::steady_clock::now();
  auto rows = run("select count(*) from small");
  ASSERT_TRUE(rows) << rows.error().full_message();
  EXPECT_EQ(*rows, std::vector<std::string>{"6"});
  // This limit equals the job queue timeout set in open(); change both together.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(QueryDataflow, ProcedureCalls) {
  open();
  auto writable = run("exec sp_make_writable()");
  ASSERT_TRUE(writable) << writable.error().full_message();
  EXPECT_TRUE(writable->empty());
  auto gc = run("exec sp_run_gc()");
  ASSERT_TRUE(gc) << gc.error().full_message();
  EXPECT_TRUE(gc->empty());
  // An argument that does not compile is the query's error, not a stop.
  auto bad = run("exec sp_set_param('a', nothing_such(1))");
  EXPECT_FALSE(bad);
}

// A query whose partition fails reports that failure, never the channel the failure abandoned,
// however the vertexes and the root happen to interleave.
TEST_F(QueryDataflow, AFailedPartitionIsTheQuerysError) {
  open();
  ASSERT_TRUE(store_->register_object(failing_partitioned("failing", 4)));
  // The two statements differ in shape: one folds the partitions' rows into a count, the other
  // passes a row on for each of them.
  for (const std::string_view text : {"select count(*) from failing", "select 1 from failing"}) {
    // The order in which threads meet the failure varies from run to run, so one pass would prove
    // little; many rounds give a rare interleaving a chance to show.
    for (int round = 0; round < 100; ++round) {
      auto rows = run(text);
      ASSERT_FALSE(rows) << text;
      const std::string message = rows.error().full_message();
      EXPECT_NE(message.find("reading s.a.span at offset 8192 failed"), std::string::npos)
          << text << ", round " << round << ": " << message;
      // Ends at the first wrong message, since up to 200 repeats of it would bury the useful one.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(QueryDataflow, ManyQueriesAtOnceFromManyThreads) {
  // Six threads compete for three slots, so some queries may have to queue for their turn.
  open(3);
  ASSERT_TRUE(store_->register_object(partitioned("p6", 6, 700)));
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int q = 0; q < 5; ++q) {
        auto rows = run("select count(*) from p6");
        // Threads only count the right answers, 6 × 700 = 4200. A failed query and a wrong count
        // both show up as a total below 30, which is 6 threads times 5 queries.
        if (rows && *rows == std::vector<std::string>{"4200"}) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, 30);
}

TEST_F(QueryDataflow, ObjectMetadataFlagsByObjectId) {
  open();
  struct Case {
    std::string_view name;
    bool raw_json, partition, id_range, sort_direction;
  };
  // The flags stand in the order raw JSON, partition, id range, sort direction. The rows differ
  // enough to catch a lookup that answers the same for every object.
  const Case cases[] = {
      {"stream", true, true, true, true},
      {"sys_files", false, false, true, false},
      {"sys_params", false, false, false, false},
  };
  for (const Case& c : cases) {
    auto id = store_->resolve_name(c.name);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(queries::query_raw_json_aware_flag(*store_, *id), c.raw_json) << c.name;
    EXPECT_EQ(queries::query_partition_aware_flag(*store_, *id), c.partition) << c.name;
    EXPECT_EQ(queries::query_id_range_aware_flag(*store_, *id), c.id_range) << c.name;
    EXPECT_EQ(queries::query_sort_direction_aware_flag(*store_, *id), c.sort_direction) << c.name;
  }
  // An id that was unregistered reads false for every flag.
  ASSERT_TRUE(store_->register_object(partitioned("gone", 1, 1)));
  // The id is kept across the unregistering, because the flag lookup goes by id and not by name.
  auto gone = store_->resolve_name("gone");
  ASSERT_TRUE(gone);
  // Must be true first, so that the later false can only come from the unregistering.
  EXPECT_TRUE(queries::query_partition_aware_flag(*store_, *gone));
  ASSERT_TRUE(store_->unregister(*gone));
  EXPECT_FALSE(queries::query_partition_aware_flag(*store_, *gone));
}

}  // namespace
}  // namespace oskel::query
