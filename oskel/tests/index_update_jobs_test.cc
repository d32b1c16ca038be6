// The index update through a query on a store with worker threads: every span's index set is
// computed in partitions that run as jobs of the query executor, each partition's row is merged
// back by the update, and the indexes then give the answers a plain scan gives.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/runtime/engine_metrics.h"
#include "query_test_support.h"

namespace oskel::query {
namespace {

using runtime::EngineMetric;
using runtime::EngineMetrics;

std::uint64_t metric(EngineMetric m) { return EngineMetrics::cell(m).load(); }

class IndexUpdateJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 4;
    o.job_queue_timeout = std::chrono::seconds(5);
    o.store_path = dir_.path / "s.oskel";
    auto store = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    if (store_) assembly::StoreNamespace::close(store_);
  }

  std::vector<std::string> ok(const std::string& text) {
    auto rows = test_support::query_rows(store_, text);
    EXPECT_TRUE(rows) << text << ": " << rows.error().full_message();
    return rows ? *rows : std::vector<std::string>{"<failed>"};
  }

  test_support::TempDir dir_;
  runtime::NamespaceHandle store_;
};

TEST_F(IndexUpdateJobs, PartitionsRunAsJobsAndTheirIndexesAnswerAsAScan) {
  // Three ticks, each coalesced into a span of its own; `a` cycles through 0..6.
  int n = 0;
  for (std::uint64_t tick : {1, 40, 90}) {
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i, ++n) {
      texts.push_back("{\"n\":" + std::to_string(n) + ",\"a\":" + std::to_string(n % 7) + "}");
    }
    test_support::write_stream_events(store_, tick, texts);
    ASSERT_EQ(ok("exec sp_force_coalesce_all()"), std::vector<std::string>{""});
  }
  // 1a marks the one event n = 7, in the first span.
  ASSERT_EQ(ok("exec sp_declare_index(26, 'stream', 'bitmap', 'true', 'n = 7')"),
            std::vector<std::string>{""});

  const std::uint64_t parallel = metric(EngineMetric::kIndexerExecuteParallel);
  const std::uint64_t partitions = metric(EngineMetric::kIndexerExecuteParallelPartition);
  const std::uint64_t serial = metric(EngineMetric::kIndexerExecuteSerial);
  // The first update with this thread's events captured: the partitions are read in one
  // "distributor" span inside the update's vertex, and the vertex reading the partitions' rows
  // is a child of it.
  const std::uint64_t partitions_before = metric(EngineMetric::kIndexerExecuteParallelPartition);
  auto captured = std::make_shared<runtime::LocalAnalyzerBuffer>();
  runtime::analyzer_buffer::set(captured);
  const std::vector<std::string> first = ok("exec sp_update_next_index()");
  runtime::analyzer_buffer::clear();
  const std::uint64_t first_partitions =
      metric(EngineMetric::kIndexerExecuteParallelPartition) - partitions_before;
  ASSERT_EQ(first, std::vector<std::string>{"true"});
  std::vector<runtime::CapturedEvent> events = captured->take_all();
  auto at = [&](std::string_view location) {
    std::vector<const runtime::CapturedEvent*> out;
    for (const auto& e : events) {
      const auto* l = e.property("location");
      if (e.is_span() && l && runtime::diagnostic_value_text(*l) == location) out.push_back(&e);
    }
    return out;
  };
  auto id = [](const runtime::CapturedEvent& e, std::string_view name) {
    const auto* v = e.property(name);
    return v ? runtime::diagnostic_value_span_id(*v) : std::nullopt;
  };
  const auto distributor = at("distributor");
  ASSERT_EQ(distributor.size(), 1u);
  EXPECT_EQ(distributor[0]->rendered_message(), "distributor vertex sp_update_next_index");
  EXPECT_EQ(runtime::diagnostic_value_text(*distributor[0]->property("vertex")), "null");
  EXPECT_EQ(distributor[0]->property("err"), nullptr);
  const auto immediate = at("immediate");
  // The exec's vertex, and the one reading the partitions' port.
  ASSERT_EQ(immediate.size(), 2u);
  const runtime::CapturedEvent* exec = nullptr;
  const runtime::CapturedEvent* port = nullptr;
  for (const auto* e : immediate) {
    (e->rendered_message().find("exec sp_update_next_index") != std::string::npos ? exec : port) =
        e;
  }
  ASSERT_TRUE(exec && port);
  EXPECT_EQ(id(*distributor[0], "span_parent"), id(*exec, "span_id"));
  EXPECT_EQ(id(*port, "span_parent"), id(*distributor[0], "span_id"));
  EXPECT_EQ(port->rendered_message(), "immediate vertex unordered port");
  // Each partition job, run on a worker, is one span under the reading vertex, naming the span
  // range it read as a partition of one file.
  const auto jobs = at("local");
  EXPECT_GE(first_partitions, jobs.size());
  ASSERT_GE(jobs.size(), 1u);
  // One job per segment of the port the partitions' rows come through.
  EXPECT_NE(runtime::diagnostic_value_text(*port->property("vertex"))
                .find("\"input_segment_count\":" + std::to_string(jobs.size()) + ","),
            std::string::npos)
      << runtime::diagnostic_value_text(*port->property("vertex"));
  for (const auto* e : jobs) {
    EXPECT_EQ(e->rendered_message(), "local vertex exec sp_compute_index_partition partition");
    EXPECT_EQ(id(*e, "span_parent"), id(*port, "span_id"));
    const std::string vertex = runtime::diagnostic_value_text(*e->property("vertex"));
    EXPECT_NE(vertex.find("\"partition_file_count\":1,"), std::string::npos) << vertex;
    EXPECT_NE(runtime::diagnostic_value_text(*e->property("metrics")).find("\"rows_out\":1,"),
              std::string::npos);
  }

  int updates = 1;
  while (ok("exec sp_update_next_index()") == std::vector<std::string>{"true"}) {
    ASSERT_LT(++updates, 20);
  }
  // Every span was brought up to date in parallel; none serially. The last call found nothing
  // left to index.
  EXPECT_GE(updates, 1);
  EXPECT_EQ(metric(EngineMetric::kIndexerExecuteParallel) - parallel,
            static_cast<std::uint64_t>(updates));
  EXPECT_GE(metric(EngineMetric::kIndexerExecuteParallelPartition) - partitions,
            static_cast<std::uint64_t>(updates));
  EXPECT_EQ(metric(EngineMetric::kIndexerExecuteSerial), serial);
  EXPECT_EQ(ok("exec sp_update_next_index()"), std::vector<std::string>{"false"});

  // Reads steered by the index read only the span with a hit, and find the event there.
  EXPECT_EQ(ok("select n from stream where n = 7 for index('1a')"), std::vector<std::string>{"7"});
  // Only the pages of the hit are read, so fewer events than the first span holds are counted.
  const std::vector<std::string> hit_pages = ok("select count(*) from stream for index('1a')");
  ASSERT_EQ(hit_pages.size(), 1u);
  EXPECT_GE(std::stoi(hit_pages[0]), 1);
  EXPECT_LE(std::stoi(hit_pages[0]), 300);
  EXPECT_EQ(ok("select count(*) from stream"), std::vector<std::string>{"900"});
  for (int a = 0; a < 7; ++a) {
    const std::string where = "select count(*) from stream where a = " + std::to_string(a);
    EXPECT_EQ(ok(where), std::vector<std::string>{std::to_string((900 + 6 - a) / 7)}) << where;
  }
}

}  // namespace
}  // namespace oskel::query
