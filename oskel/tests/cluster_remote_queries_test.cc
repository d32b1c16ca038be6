// Queries with the `remote` directive on a leader with two replicated followers in one process:
// the partition reads run on the followers (handed out over "vertexes", rows back over "edges")
// and the answers equal the same queries run locally; failures and cancellations end the query
// everywhere within a bound instead of hanging it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster_test_nodes.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/runtime/engine_metrics.h"
#include "query_test_support.h"

namespace oskel::cluster {
namespace {

using namespace test_nodes;
using runtime::EngineMetric;
using runtime::EngineMetrics;

constexpr auto kQueryBound = 30s;

std::uint64_t metric(EngineMetric m) { return EngineMetrics::cell(m).load(); }

// The rows of `text`, or its error; a query still running after `limit` is cancelled through
// its token (and reported as timed out), so a hang fails the test instead of blocking it.
Result<std::vector<std::string>> bounded_rows(const runtime::NamespaceHandle& ns,
                                              const std::string& text,
                                              std::chrono::seconds limit = kQueryBound) {
  runtime::CancellationToken token;
  std::promise<Result<std::vector<std::string>>> done;
  auto answer = done.get_future();
  std::thread runner([&] {
    auto run = [&]() -> Result<std::vector<std::string>> {
      query::RunningQuery query = OSKEL_TRY(query::begin_query(ns, text, token));
      test_support::CollectRows sink;
      while (OSKEL_TRY(query.run_step(sink)) != value::StreamStep::Finished) {}
      return sink.rows;
    };
    done.set_value(run());
  });
  const bool in_time = answer.wait_for(limit) == std::future_status::ready;
  if (!in_time) token.cancel();
  Result<std::vector<std::string>> rows = answer.get();
  runner.join();
  EXPECT_TRUE(in_time) << text << " did not finish within the bound";
  return rows;
}

std::vector<std::string> sorted_rows(const runtime::NamespaceHandle& ns, const std::string& text) {
  auto rows = bounded_rows(ns, text);
  EXPECT_TRUE(rows) << text << ": " << rows.error().full_message();
  if (!rows) return {};
  std::sort(rows->begin(), rows->end());
  return *rows;
}

struct ThreeNodes : ::testing::Test {
  Node leader{"remote-key"}, a{"remote-key"}, b{"remote-key"};

  void SetUp() override {
    ASSERT_TRUE(leader.ns && a.ns && b.ns);
    know_each_other({&leader, &a, &b});
    leader.exec("exec sp_lead()");
    a.exec("exec sp_follow(" + u128_text(leader.id) + ")");
    b.exec("exec sp_follow(" + u128_text(leader.id) + ")");
    // Several ticks, so the read has several partitions.
    for (std::uint64_t tick = 1; tick <= 4; ++tick)
      ingest(leader, tick, 100 * static_cast<int>(tick));
    ASSERT_EQ(leader.count(), "1000");
    ASSERT_TRUE(eventually([&] { return a.count() == "1000" && b.count() == "1000"; }))
        << a.count() << " " << b.count();
    ASSERT_TRUE(eventually([&] { return all_up_to_date(leader, 2); }));
  }
};

TEST_F(ThreeNodes, RemoteQueriesAnswerWhatTheLocalQueriesAnswer) {
  const std::uint64_t sent_before = metric(EngineMetric::kVertexRemoteSend);
  const std::uint64_t executed_before = metric(EngineMetric::kVertexExecuteRemote);
  for (const std::string query :
       {"select count(*) from stream", "select count(*) from stream where n > 42",
        "select sum(n), min(n), max(n) from stream", "select n from stream where n < 5",
        "select count(*) from stream where @mt = 'event 7'",
        "select count(*), max(n) from stream group by @mt = 'event 7'",
        "select n from stream order by n desc limit 7"}) {
    SCOPED_TRACE(query);
    const std::vector<std::string> local = sorted_rows(leader.ns, query);
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(sorted_rows(leader.ns, query + " for remote"), local);
  }
  EXPECT_EQ(sorted_rows(leader.ns, "select count(*) from stream for remote"),
            std::vector<std::string>{"1000"});
  // The partitions ran on the followers, not on the leader.
  EXPECT_GT(metric(EngineMetric::kVertexRemoteSend), sent_before);
  EXPECT_GT(metric(EngineMetric::kVertexExecuteRemote), executed_before);
  EXPECT_EQ(metric(EngineMetric::kVertexRemoteSend) - sent_before,
            metric(EngineMetric::kVertexExecuteRemote) - executed_before);
  // Finished queries end on every node: no follower keeps a job of them.
  for (Node* follower : {&a, &b}) {
    EXPECT_TRUE(eventually(
        [&] {
          auto rows = test_support::query_rows(follower->ns, "select * from sys_tasks");
          return rows && std::none_of(rows->begin(), rows->end(), [](const std::string& r) {
                   return r.find("remote job") != std::string::npos;
                 });
        },
        10s));
  }
}

// A reduction placed on a follower takes the partial results of the partitions placed after it
// from their followers: each crosses the network once, to the consumer's node (or not at all when
// both run on the same follower), never to the leader and on again. Only the reduction's own row
// goes back to the leader.
TEST_F(ThreeNodes, PartialResultsGoStraightToTheNodeThatReducesThem) {
  for (const std::string query :
       {"select count(*) from stream for remote", "select sum(n), max(n) from stream for remote"}) {
    SCOPED_TRACE(query);
    const std::uint64_t sent_before = metric(EngineMetric::kVertexRemoteSend);
    const std::uint64_t rows_before = metric(EngineMetric::kEdgesRowSend);
    const std::uint64_t received_before = metric(EngineMetric::kEdgesRowReceive);
    const std::vector<std::string> rows = sorted_rows(leader.ns, query);
    ASSERT_EQ(rows.size(), 1u);
    const std::uint64_t vertexes = metric(EngineMetric::kVertexRemoteSend) - sent_before;
    ASSERT_GE(vertexes, 2u);  // the reduction and at least one partition
    // At most one row per partition, plus the reduction's row to the leader; relayed partial
    // results would add one more per partition.
    const std::uint64_t rows_sent = metric(EngineMetric::kEdgesRowSend) - rows_before;
    EXPECT_GE(rows_sent, 1u);
    EXPECT_LE(rows_sent, vertexes);
    EXPECT_TRUE(eventually(
        [&] { return metric(EngineMetric::kEdgesRowReceive) - received_before == rows_sent; }));
  }
}

TEST_F(ThreeNodes, PartitionsGoOnlyToFollowersThatHoldTheirFiles) {
  // Fresh events the followers have not copied yet: a partition over them is never handed to a
  // follower whose copy would fail it. The local query runs where the files are; the remote one
  // waits until the followers report the new files.
  for (std::uint64_t tick = 5; tick <= 12; ++tick) ingest(leader, tick, 50);
  EXPECT_EQ(sorted_rows(leader.ns, "select count(*) from stream"),
            std::vector<std::string>{"1400"});
  EXPECT_EQ(sorted_rows(leader.ns, "select count(*) from stream for remote"),
            std::vector<std::string>{"1400"});
}

// Metric series records over several ticks, some coalesced into column spans: once the followers
// hold them, the series' partitions (ingest buffers and column spans) may run on a follower like
// the stream's, and the leader's answers, spread or remote, are the series' answers.
TEST_F(ThreeNodes, MetricSeriesPartitionsRunOnFollowersAndAnswerAsLocally) {
  const std::uint64_t base = 638396640000000000;
  auto write_series = [&](std::uint64_t tick, int records) {
    for (int i = 0; i < records; ++i) {
      leader.exec("exec sp_ingest_json_record('series', make_id(" +
                  std::to_string(base + tick * 300000000) + ", 0), {'@name': 'm', '@value': " +
                  std::to_string(i) + ", host: 'h" + std::to_string(i % 3) + "'})");
    }
  };
  for (std::uint64_t tick = 0; tick < 3; ++tick) write_series(tick, 10);
  leader.exec("exec sp_force_coalesce_all()");
  for (std::uint64_t tick = 3; tick < 5; ++tick) write_series(tick, 10);
  auto series_count = [](Node& n) {
    auto rows = test_support::query_rows(n.ns, "select count(*) from series");
    return rows && rows->size() == 1 ? rows->front() : std::string("?");
  };
  ASSERT_TRUE(eventually([&] { return series_count(a) == "50" && series_count(b) == "50"; }))
      << series_count(a) << " " << series_count(b);
  ASSERT_TRUE(eventually([&] { return all_up_to_date(leader, 2); }));

  const std::vector<std::string> by_host = {"\"h0\" 20", "\"h1\" 15", "\"h2\" 15"};
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(sorted_rows(leader.ns, "select count(*) from series"),
              std::vector<std::string>{"50"});
    EXPECT_EQ(sorted_rows(leader.ns, "select host, count(*) from series group by host"), by_host);
  }
  const std::uint64_t executed_before = metric(EngineMetric::kVertexExecuteRemote);
  EXPECT_EQ(sorted_rows(leader.ns, "select count(*) from series for remote"),
            std::vector<std::string>{"50"});
  EXPECT_EQ(sorted_rows(leader.ns, "select host, count(*) from series group by host for remote"),
            by_host);
  EXPECT_GT(metric(EngineMetric::kVertexExecuteRemote), executed_before);
}

// Every span event emitted in the process while installed, from any node's threads.
struct SpanCapture {
  static inline std::mutex mutex;
  static inline std::vector<runtime::DiagnosticEvent> events;
  static void emit(const runtime::DiagnosticEvent& e) {
    if (!e.is_span()) return;
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  SpanCapture() { runtime::set_diagnostic_emit_hooks({&SpanCapture::emit}); }
  ~SpanCapture() {
    runtime::set_diagnostic_emit_hooks({});
    std::lock_guard lock(mutex);
    events.clear();
  }
  // The spans of trace `trace` at `location`.
  static std::vector<runtime::DiagnosticEvent> of(u128 trace, std::string_view location) {
    std::lock_guard lock(mutex);
    std::vector<runtime::DiagnosticEvent> out;
    for (const auto& e : events) {
      const auto* t = e.property("trace_id");
      const auto* l = e.property("location");
      if (t && l && runtime::diagnostic_value_trace_id(*t) == trace &&
          runtime::diagnostic_value_text(*l) == location) {
        out.push_back(e);
      }
    }
    return out;
  }
};

std::optional<std::uint64_t> span_property(const runtime::DiagnosticEvent& e,
                                           std::string_view name) {
  const auto* v = e.property(name);
  return v ? runtime::diagnostic_value_span_id(*v) : std::nullopt;
}

TEST_F(ThreeNodes, VertexesRunOnFollowersReportTheirSpansInTheQuerysTrace) {
  SpanCapture capture;
  const u128 trace = make_u128(0x5eed5eed5eed5eedULL, 0x0123456789abcdefULL);
  const std::uint64_t executed_before = metric(EngineMetric::kVertexExecuteRemote);
  std::vector<std::string> rows;
  std::thread host([&] {
    // The host's trace context: the query's vertexes are spans of this trace.
    runtime::TraceContextScope scope(runtime::TraceContext{trace, 0x51, 1});
    auto answer = test_support::query_rows(leader.ns, "select count(*) from stream for remote");
    ASSERT_TRUE(answer) << answer.error().full_message();
    rows = *answer;
  });
  host.join();
  EXPECT_EQ(rows, std::vector<std::string>{"1000"});
  const std::uint64_t executed = metric(EngineMetric::kVertexExecuteRemote) - executed_before;
  ASSERT_GT(executed, 0u);

  // The pulled vertex's span is the host span's child; each vertex a follower ran is one span of
  // the same trace, a child of the pulled vertex, sent with the vertex and emitted where it ran.
  std::vector<runtime::DiagnosticEvent> immediate = SpanCapture::of(trace, "immediate");
  ASSERT_EQ(immediate.size(), 1u);
  EXPECT_EQ(span_property(immediate[0], "span_parent"), 0x51u);
  const std::optional<std::uint64_t> root = span_property(immediate[0], "span_id");
  ASSERT_TRUE(root);
  std::vector<runtime::DiagnosticEvent> remote;
  ASSERT_TRUE(eventually([&] {
    remote = SpanCapture::of(trace, "remote");
    return remote.size() >= executed;
  }));
  EXPECT_EQ(remote.size(), executed);
  std::vector<std::uint64_t> ids;
  std::size_t partition_reads = 0;
  for (const auto& e : remote) {
    SCOPED_TRACE(e.rendered_message());
    EXPECT_EQ(span_property(e, "span_parent"), root);
    EXPECT_EQ(e.property("err"), nullptr);
    const std::string vertex = runtime::diagnostic_value_text(*e.property("vertex"));
    // A partition read shows its partition; the vertexes combining their rows read ports.
    if (e.rendered_message().starts_with("remote vertex read stream partition")) {
      ++partition_reads;
      EXPECT_NE(vertex.find("\"partition_file_count\":"), std::string::npos) << vertex;
    } else {
      EXPECT_TRUE(e.rendered_message().starts_with("remote vertex unordered port")) << vertex;
    }
    EXPECT_NE(vertex.find("\"requirements\":["), std::string::npos) << vertex;
    const std::string metrics = runtime::diagnostic_value_text(*e.property("metrics"));
    EXPECT_TRUE(metrics.starts_with("{\"rows_out\":")) << metrics;
    ids.push_back(span_property(e, "span_id").value_or(0));
  }
  EXPECT_GT(partition_reads, 0u);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "span ids repeat";
}

TEST_F(ThreeNodes, ARemoteQueryOnAFollowerFailsAtOnce) {
  // No follower asks a follower for work: the query must not wait for one.
  auto rows = bounded_rows(a.ns, "select count(*) from stream for remote", 10s);
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().full_message().find("no remote runner is attached"), std::string::npos)
      << rows.error().full_message();
  EXPECT_EQ(sorted_rows(a.ns, "select count(*) from stream"), std::vector<std::string>{"1000"});
}

}  // namespace
}  // namespace oskel::cluster
