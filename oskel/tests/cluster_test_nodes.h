/*
 * Constructing a Node opens a store that listens on its uri(), and the instance id read back from
 * it is what know_each_other later writes into every node, so the nodes must be open before that
 * call. Events go in through ingest on one node, after which a test can poll all_up_to_date or
 * count with eventually. A failed open is recorded as a gtest failure without stopping the test,
 * so a caller checks `ns` before it queries the node.
 */
#pragma once

// Clustered stores in one process for the cluster tests: each node a store on its own random
// loopback address, the helpers that make nodes know each other, write events on a leader and
// wait (bounded) for a condition.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/std/u128.h"
#include "query_test_support.h"

namespace oskel::cluster::test_nodes {

using namespace std::chrono_literals;

inline constexpr auto kWait = 60s;

inline std::string random_loopback() {
  std::random_device rd;
  std::mt19937 g(rd());
  std::uniform_int_distribution<int> octet(1, 254);
  std::uniform_int_distribution<int> port(20000, 60000);
  return "127." + std::to_string(octet(g)) + "." + std::to_string(octet(g)) + "." +
         std::to_string(octet(g)) + ":" + std::to_string(port(g));
}

inline std::string u128_text(u128 v) {
  std::string out;
  append_u128(out, v);
  return out;
}

// `dir` is declared before `ns` and so destroyed after it: the store's files lie in that
// directory.
struct Node {
  test_support::TempDir dir;
  std::string address;  // "127.a.b.c:port"
  std::string scheme = "ws";
  runtime::NamespaceHandle ns;
  u128 id = 0;

  explicit Node(std::string_view key, std::optional<std::filesystem::path> pfx = std::nullopt,
                std::string address_ = random_loopback())
      : address(std::move(address_)) {
    // Has to come before uri() is used for the listen endpoint below, which would otherwise say
    // ws.
    if (pfx) scheme = "wss";
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 2;
    o.cluster.emplace();
    o.cluster->store_path = dir.path / "s.oskel";
    o.cluster->listen_endpoint = uri();
    o.cluster->listen_pfx_path = pfx;
    o.cluster->authentication_key.assign(key.begin(), key.end());
    if (pfx) o.cluster->listen_pfx_password = "pfx-pass";
    auto opened = assembly::StoreNamespace::open(o);
    EXPECT_TRUE(opened) << opened.error().full_message();
    if (!opened) return;
    ns = std::move(*opened);
    id = (*storage_engine_of(ns.weak()))->instance_id().to_u128();
  }
  ~Node() { close(); }
  void close() {
    if (!ns) return;
    assembly::StoreNamespace::close(ns);
    ns.release();
  }
  std::string uri() const { return scheme + "://" + address; }

  void exec(const std::string& text) {
    auto rows = test_support::query_rows(ns, text);
    // ASSERT_TRUE returns from exec alone; the calling test runs on.
    ASSERT_TRUE(rows) << text << ": " << rows.error().full_message();
  }
  std::string count() {
    auto rows = test_support::query_rows(ns, "select count(*) from stream");
    // A failed query gives a text that equals no number, so a poll simply tries again.
    if (!rows || rows->empty()) return "?";
    return rows->front();
  }
  std::vector<std::string> leader_state() {
    auto rows = test_support::query_rows(ns, "select * from sys_leader_state");
    return rows ? *rows : std::vector<std::string>{};
  }
};

inline void know_each_other(const std::vector<Node*>& nodes) {
  for (Node* n : nodes) {
    for (Node* other : nodes) {
      // A node is given its own address too: three nodes make nine upserts.
      n->exec("exec sp_cluster_node_upsert(" + u128_text(other->id) + ", '" + other->uri() + "')");
    }
  }
}

inline void ingest(Node& leader, std::uint64_t tick, int events) {
  std::vector<std::string> texts;
  for (int i = 0; i < events; ++i) {
    texts.push_back("{\"@mt\":\"event " + std::to_string(i) + "\",\"n\":" + std::to_string(i) +
                    "}");
  }
  test_support::write_stream_events(leader.ns, tick, texts);
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::seconds limit = kWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try, as the condition may have come true during the final sleep; a limit of zero
  // still gets one check.
  return done();
}

// Whether the leader lists every follower as up to date.
inline bool all_up_to_date(Node& leader, std::size_t followers) {
  const auto rows = leader.leader_state();
  std::size_t up = 0;
  for (const std::string& r : rows) {
    if (r.find("\"follower\" true") != std::string::npos) ++up;
  }
  // Exact count: with two followers, one matching row or three both give false, and a failed query
  // counts as zero rows.
  return up == followers;
}

}  // namespace oskel::cluster::test_nodes
