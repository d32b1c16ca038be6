// A remote `count(*)` over many partitions: a leader and two replicated followers in one process
// on loopback addresses, the query with the `remote` directive (its partition reads handed out
// over "vertexes" to the followers, their counts back over "edges") against the same query run
// locally on the leader, alternating in the same run on the same store. Both report the query's
// wall time, its best, median and worst (`best_ms`, `median_ms`, `worst_ms`) and the process's
// processor time per query (`cpu_ms`, all three nodes); the ratio is remote / local.
//
//   taskset -c 4-6 build/release/bench/remote_query_bench
//
// The three nodes share the pinned cores in one process, where a cluster's nodes would each have
// a machine of their own: pinned to three cores, the followers' work, their network threads and
// the leader's compete, so a run over more cores (`taskset -c 4-12`) shows the same queries with
// nodes that are not starved. The "local" query is the plain query on the leader: its partitions
// run on the leader's workers, and followers asking for work may take some of them too.
// Per query, the counters also give the vertexes handed to followers (`vertexes_sent`), the
// followers' exchanges that brought nothing (`empty_exchanges`) and the rows and ends that
// crossed between nodes (`edge_rows`, `edge_done`).
//
// BENCH_STORE_SCALE=N (default 1) ingests N times as many ticks, each of the same size: a store
// N times larger, over N times as many partitions.
//
// To profile the timed queries alone:
//   mkfifo ctl; BENCH_PERF_CTL=ctl perf record --control fifo:ctl -D -1 -g -- <this program>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster_bench_node.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/value/json/write.h"

namespace {

using namespace oskel;
namespace fs = std::filesystem;

constexpr int kBaseTicks = 64;
constexpr int kEventsPerTick = 4'000;
constexpr std::uint64_t kStoreTick = 300'000'000;
constexpr int kWarmQueries = 8;

using bench::decimal;

int store_ticks() {
  static const int ticks = [] {
    const char* scale = std::getenv("BENCH_STORE_SCALE");
    const int n = scale ? std::atoi(scale) : 1;
    if (n < 1) {
      std::fprintf(stderr, "BENCH_STORE_SCALE must be a whole number of at least 1\n");
      std::abort();
    }
    return kBaseTicks * n;
  }();
  return ticks;
}

struct Node : bench::ClusterBenchNode {
  Node() : ClusterBenchNode("oskel-remote-bench", "remote") {}

  // One transaction per tick, each tick its own time range.
  void ingest() {
    auto sid = ns->resolve_name("stream");
    auto taken = ns->take_by_id<runtime::WriteJsonRecordsCapability>(*sid);
    if (!taken) std::abort();
    auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
    for (int tick = 0; tick < store_ticks(); ++tick) {
      runtime::WriteTransaction txn;
      for (int i = 0; i < kEventsPerTick; ++i) {
        const std::string text = "{\"@mt\":\"request {Path} answered in {Elapsed} ms\",\"Path\":"
                                 "\"/api/items/" +
                                 std::to_string(i % 5000) +
                                 "\",\"Elapsed\":" + std::to_string(i % 900) +
                                 ",\"n\":" + std::to_string(tick * kEventsPerTick + i) + "}";
        if (!w.write_validating(txn, text, make_u128((tick + 1) * kStoreTick, 0))) std::abort();
      }
      if (!txn.commit_enlistments()) std::abort();
    }
  }
};

struct Cluster {
  Node leader, a, b;
  std::string count;
  Cluster() {
    for (Node* n : {&leader, &a, &b}) {
      for (Node* other : {&leader, &a, &b}) {
        n->rows("exec sp_cluster_node_upsert(" + decimal(other->id) + ", '" + other->uri + "')");
      }
    }
    leader.rows("exec sp_lead()");
    a.rows("exec sp_follow(" + decimal(leader.id) + ")");
    b.rows("exec sp_follow(" + decimal(leader.id) + ")");
    leader.ingest();
    count = leader.rows("select count(*) from stream").front();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const auto up = leader.rows("select is_up_to_date from sys_leader_state");
      const bool done = a.rows("select count(*) from stream").front() == count &&
                        b.rows("select count(*) from stream").front() == count &&
                        std::count(up.begin(), up.end(), "true") == 2;
      if (done) break;
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "the followers did not catch up\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The followers' vertexes clients are connected once a remote query has been answered. The
    // edges connections between two nodes open when a query first sends rows between them, each
    // with its handshake (hundreds of milliseconds of key derivation): which pairs a query uses
    // follows where its vertexes land, so a few queries open them all before the timing starts.
    for (int i = 0; i < kWarmQueries; ++i) {
      if (leader.rows("select count(*) from stream for remote").front() != count) std::abort();
    }
    // A profiler started paused (`perf record --control fifo:CTL -D -1`) samples only the timed
    // queries when BENCH_PERF_CTL names its control fifo.
    if (const char* ctl = std::getenv("BENCH_PERF_CTL")) std::ofstream(ctl) << "enable\n";
  }
};

Cluster& cluster() {
  static Cluster c;
  return c;
}

double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The protocol's work per query, from the process-wide counters (all three nodes).
struct ProtocolCounts {
  using M = runtime::EngineMetric;
  static constexpr std::pair<M, const char*> kShown[] = {
      {M::kVertexRemoteSend, "vertexes_sent"},
      {M::kVertexesClientEmptyExchange, "empty_exchanges"},
      {M::kEdgesRowSend, "edge_rows"},
      {M::kEdgesDoneSend, "edge_done"},
  };
  std::array<std::uint64_t, std::size(kShown)> at{};
  static ProtocolCounts now() {
    ProtocolCounts c;
    for (std::size_t i = 0; i < std::size(kShown); ++i) {
      c.at[i] = runtime::EngineMetrics::cell(kShown[i].first).load();
    }
    return c;
  }
  void report(benchmark::State& state, const ProtocolCounts& before, std::size_t queries) const {
    for (std::size_t i = 0; i < std::size(kShown); ++i) {
      state.counters[kShown[i].second] =
          static_cast<double>(at[i] - before.at[i]) / static_cast<double>(queries);
    }
  }
};

void run_count(benchmark::State& state, const std::string& text) {
  Cluster& c = cluster();
  std::vector<double> ms;
  const ProtocolCounts counts_before = ProtocolCounts::now();
  const double cpu_before = process_cpu_ms();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool right = c.leader.rows(text).front() == c.count;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!right) {
      state.SkipWithError("wrong count");
      break;
    }
  }
  // The whole process's processor time: the three nodes, their network threads included.
  if (!ms.empty()) state.counters["cpu_ms"] = (process_cpu_ms() - cpu_before) / ms.size();
  if (!ms.empty()) ProtocolCounts::now().report(state, counts_before, ms.size());
  // The mean follows the machine's worst moments; the best and the median follow the query.
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["best_ms"] = ms.front();
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["worst_ms"] = ms.back();
  }
  state.counters["events"] = static_cast<double>(store_ticks()) * kEventsPerTick;
  state.counters["ticks"] = store_ticks();
}

void BM_RemoteCount(benchmark::State& state) {
  run_count(state, "select count(*) from stream for remote");
}
void BM_LocalCount(benchmark::State& state) { run_count(state, "select count(*) from stream"); }

// Alternating, so that both see the same machine state.
BENCHMARK(BM_LocalCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RemoteCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_LocalCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RemoteCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
