// Replication throughput: a follower node brought up to date with its leader over the loopback
// interface ("snapshots" channel, raw deflate at level 7), in MB/s of the leader's event file
// bytes, from `sp_follow` until the follower has committed the sync (every event then readable
// there, which a count checks; `to_count_ms` is the time until a count polled during the sync
// first matches); side by side in the same run, a plain copy of the same files over a loopback
// TCP socket with a final sync, and raw deflate at level 7 of the same bytes on one core.
//
// The second pair measures a full sync of a store of many small files (about 2,900 ingest
// buffers of some 12 KB, one per tick, as many small ingests leave them before coalescing)
// against `cp -a` of the leader's directory followed by `sync`, in the same run. Both start
// after a sync of what the rounds before them left.
//
//   build/release/bench/cluster_replication_bench --benchmark_min_time=1x

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cluster_bench_node.h"
#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_payload.h"
#include "oskel/oskel/query/begin_query.h"
#include "oskel/runtime/capabilities/write_json_records.h"
#include "oskel/runtime/capabilities/write_transaction.h"
#include "oskel/value/json/write.h"

namespace {

using namespace oskel;
namespace fs = std::filesystem;

constexpr int kEvents = 400'000;

using bench::decimal;

fs::path temp_dir() { return bench::bench_temp_dir("oskel-repl-bench"); }

struct Node : bench::ClusterBenchNode {
  Node() : ClusterBenchNode("oskel-repl-bench", "bench") {}

  // `events` events in commits of `per_commit`, each commit in a tick of its own.
  void ingest(int events, int per_commit = 10'000) {
    auto sid = ns->resolve_name("stream");
    auto taken = ns->take_by_id<runtime::WriteJsonRecordsCapability>(*sid);
    if (!taken) std::abort();
    auto& w = dynamic_cast<bytes::StreamWriteCapability&>(**taken);
    std::mt19937 g(7);
    for (int batch = 0; batch < events / per_commit; ++batch) {
      runtime::WriteTransaction txn;
      for (int i = 0; i < per_commit; ++i) {
        const int n = batch * per_commit + i;
        const std::string text =
            "{\"@mt\":\"request {Path} answered {Status} in {Elapsed} ms\","
            "\"Path\":\"/api/items/" +
            std::to_string(g() % 5000) + "\",\"Status\":" + std::to_string(200 + g() % 5) +
            ",\"Elapsed\":" + std::to_string(g() % 900) + ",\"n\":" + std::to_string(n) + "}";
        if (!w.write_validating(txn, text, make_u128((batch + 1) * 300'000'000ull, 0)))
          std::abort();
      }
      if (!txn.commit_enlistments()) std::abort();
    }
  }
};

std::uint64_t data_bytes(const fs::path& dir, std::vector<fs::path>* files = nullptr) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension().string();
    if (ext == ".lock" || e.path().filename() == "s.oskel") continue;
    total += e.file_size();
    if (files) files->push_back(e.path());
  }
  return total;
}

struct Leader {
  Node node;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::string count;
  explicit Leader(int events, int per_commit = 10'000) {
    node.rows("exec sp_cluster_node_upsert(" + decimal(node.id) + ", '" + node.uri + "')");
    node.rows("exec sp_lead()");
    node.ingest(events, per_commit);
    count = node.rows("select count(*) from stream").front();
    std::vector<fs::path> list;
    bytes = data_bytes(node.dir, &list);
    files = list.size();
  }
};

Leader& leader() {
  static Leader l(kEvents);
  return l;
}

// 2,900 commits of 70 events: as many ingest buffers of about 12 KB.
Leader& small_files_leader() {
  static Leader l(2'900 * 70, 70);
  return l;
}

// A new node that the leader and it know as each other's peers.
std::unique_ptr<Node> new_follower(Leader& l) {
  auto follower = std::make_unique<Node>();
  for (Node* n : {&l.node, follower.get()}) {
    n->rows("exec sp_cluster_node_upsert(" + decimal(follower->id) + ", '" + follower->uri + "')");
    n->rows("exec sp_cluster_node_upsert(" + decimal(l.node.id) + ", '" + l.node.uri + "')");
  }
  return follower;
}

// The follow transactions committed in this process so far (the metric is the process's).
std::string follower_commits(Node& node) {
  return node.rows("select value from sys_metrics where name = 'REPLICATION_FOLLOWER_COMMIT'")
      .front();
}

// Timed from `sp_follow` until the follower commits its sync, which makes every event the leader
// holds readable there; a count then checks that it holds them (untimed: over thousands of
// buffers a count is a query's cost, not the sync's). `to_count_ms` adds the time until the
// first count that matches, polled while the sync runs, as a user watching the count sees it.
// Like the copy it is held against, each round starts after a sync of what earlier rounds left.
void replicate_to_new_follower(benchmark::State& state, Leader& l) {
  double to_count_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto follower = new_follower(l);
    const std::string commits_before = follower_commits(*follower);
    (void)!std::system("sync");
    state.ResumeTiming();
    follower->rows("exec sp_follow(" + decimal(l.node.id) + ")");
    while (follower_commits(*follower) == commits_before) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.PauseTiming();
    if (follower->rows("select count(*) from stream").front() != l.count) {
      std::fprintf(stderr, "the follower's committed sync does not hold every event\n");
      std::abort();
    }
    follower.reset();
    // The same sync again, watched through the count alone.
    follower = new_follower(l);
    (void)!std::system("sync");
    const auto again = std::chrono::steady_clock::now();
    follower->rows("exec sp_follow(" + decimal(l.node.id) + ")");
    while (follower->rows("select count(*) from stream").front() != l.count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    to_count_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - again).count();
    follower.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.bytes));
  state.counters["file_bytes"] = static_cast<double>(l.bytes);
  state.counters["files"] = static_cast<double>(l.files);
  state.counters["to_count_ms"] = to_count_ms / static_cast<double>(state.iterations());
}

void BM_ReplicateToNewFollower(benchmark::State& state) {
  replicate_to_new_follower(state, leader());
}

void BM_FullSyncManySmallFiles(benchmark::State& state) {
  replicate_to_new_follower(state, small_files_leader());
}

// `cp -a` of the leader's whole directory, then `sync`: the floor a full sync is held against.
void BM_CopyManySmallFilesWithSync(benchmark::State& state) {
  Leader& l = small_files_leader();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out_dir = temp_dir() / "copy";
    (void)!std::system("sync");
    state.ResumeTiming();
    const std::string copy = "cp -a '" + l.node.dir.string() + "' '" + out_dir.string() + "'";
    if (std::system(copy.c_str()) != 0 || std::system("sync") != 0) std::abort();
    state.PauseTiming();
    fs::remove_all(out_dir.parent_path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.bytes));
  state.counters["files"] = static_cast<double>(l.files);
}

void BM_PlainLoopbackCopy(benchmark::State& state) {
  Leader& l = leader();
  std::vector<fs::path> files;
  data_bytes(l.node.dir, &files);
  for (auto _ : state) {
    const fs::path out_dir = temp_dir();
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    std::thread sender([&] {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      std::vector<char> buf(1 << 20);
      for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::uint64_t size = fs::file_size(f);
        (void)!write(s, &size, sizeof size);
        while (in) {
          in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          const auto n = in.gcount();
          for (std::streamsize off = 0; off < n;) off += write(s, buf.data() + off, n - off);
        }
      }
      close(s);
    });
    int c = accept(listener, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::uint64_t size = 0;
      for (std::size_t got = 0; got < sizeof size;) {
        got += read(c, reinterpret_cast<char*>(&size) + got, sizeof size - got);
      }
      FILE* out = std::fopen((out_dir / std::to_string(i)).c_str(), "wb");
      while (size > 0) {
        const auto n = read(c, buf.data(), std::min<std::uint64_t>(size, buf.size()));
        if (n <= 0) break;
        std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), out);
        size -= static_cast<std::uint64_t>(n);
      }
      std::fflush(out);
      fsync(fileno(out));
      std::fclose(out);
    }
    close(c);
    close(listener);
    sender.join();
    state.PauseTiming();
    fs::remove_all(out_dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.bytes));
}

void BM_RawDeflateLevel7OneCore(benchmark::State& state) {
  Leader& l = leader();
  std::vector<fs::path> files;
  data_bytes(l.node.dir, &files);
  std::vector<std::vector<std::uint8_t>> contents;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::uint64_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (const auto& c : contents) {
      for (std::size_t at = 0; at < c.size(); at += cluster::snapshots::kPayloadPieceBytes) {
        const std::size_t n =
            std::min<std::size_t>(cluster::snapshots::kPayloadPieceBytes, c.size() - at);
        compressed += cluster::snapshots::deflate_raw({c.data() + at, n}).size();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.bytes));
  state.counters["ratio_percent"] = 100.0 * static_cast<double>(l.bytes) / compressed;
}

BENCHMARK(BM_ReplicateToNewFollower)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawDeflateLevel7OneCore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FullSyncManySmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CopyManySmallFilesWithSync)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
