// Clustered stores in one process, each a node on its own loopback address: followers keep equal
// copies of their leader over the "snapshots" channel (full syncs, then firehose exchanges), a
// follower with another key never replicates, a leader that sends broken pieces only ends the
// follower's run, an exchange for another instance than the connection authenticated is refused,
// and the same holds over TLS with a certificate made for the test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oskel/net/client/open_connection.h"
#include "oskel/net/events.h"
#include "oskel/net/metrics.h"
#include "oskel/oskel/assembly/store_namespace.h"
#include "oskel/bytes/store/replication/follower/replication_follower.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_messages.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshots_channel.h"
#include "oskel/runtime/engine_metrics.h"
#include "cluster_test_nodes.h"
#include "query_test_support.h"

namespace oskel::cluster {
namespace {

using namespace std::chrono_literals;
using runtime::EngineMetric;
using runtime::EngineMetrics;

using namespace test_nodes;

// Two phases: the followers first copy 500 events from nothing, then 50 more on top of what they
// hold.
TEST(ClusterReplication, ALeaderAndTwoFollowersConverge) {
  Node leader("key-1"), a("key-1"), b("key-1");
  ASSERT_TRUE(leader.ns && a.ns && b.ns);
  know_each_other({&leader, &a, &b});
  leader.exec("exec sp_lead()");
  a.exec("exec sp_follow(" + u128_text(leader.id) + ")");
  b.exec("exec sp_follow(" + u128_text(leader.id) + ")");
  ingest(leader, 2, 300);
  ingest(leader, 3, 200);
  ASSERT_EQ(leader.count(), "500");
  EXPECT_TRUE(eventually([&] { return a.count() == "500" && b.count() == "500"; }))
      << a.count() << " " << b.count();
  EXPECT_TRUE(eventually([&] { return all_up_to_date(leader, 2); }));

  // All nodes share one process and its metrics, so the test compares with a reading taken here
  // rather than with zero.
  const std::uint64_t firehose_before =
      EngineMetrics::cell(EngineMetric::kSnapshotsServerExchangeFirehose).load();
  ingest(leader, 4, 50);
  EXPECT_TRUE(eventually([&] { return a.count() == "550" && b.count() == "550"; }))
      << a.count() << " " << b.count();
  EXPECT_GT(EngineMetrics::cell(EngineMetric::kSnapshotsServerExchangeFirehose).load(),
            firehose_before);
  // Followers refuse writes of their own.
  auto rows = test_support::query_rows(a.ns, "select n from stream where n = 7");
  ASSERT_TRUE(rows);
  // A read on the follower: each of the three ingests, of 300, 200 and 50 events, brought one with
  // n = 7.
  EXPECT_EQ(rows->size(), 3u);
}

TEST(ClusterReplication, AFollowerWithAnotherKeyNeverReplicates) {
  const std::uint64_t refused_before =
      net::metric_value(net::NetMetric::kIncomingNotEstablishedInvalidKey);
  Node leader("right-key"), stranger("wrong-key");
  ASSERT_TRUE(leader.ns && stranger.ns);
  know_each_other({&leader, &stranger});
  leader.exec("exec sp_lead()");
  stranger.exec("exec sp_follow(" + u128_text(leader.id) + ")");
  ingest(leader, 1, 20);
  // Waits for a refusal first, as a count of 0 would prove nothing while the stranger had yet to
  // connect. The further second leaves time for something to be copied by mistake.
  EXPECT_TRUE(eventually([&] {
    return net::metric_value(net::NetMetric::kIncomingNotEstablishedInvalidKey) > refused_before;
  }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(stranger.count(), "0");
  EXPECT_TRUE(leader.leader_state().size() <= 1);
}

// The failures the network tasks report, as (task, err) pairs.
std::mutex g_runs_mu;
// Filled from the event sink while the test reads it, so each access takes `g_runs_mu`.
std::vector<std::pair<std::string, std::string>> g_run_failures;
void record_run_failure(const net::NetEvent& e) {
  const std::string* err = e.property("err");
  const std::string* task = e.property("description");
  if (err == nullptr || task == nullptr) return;
  std::lock_guard lock(g_runs_mu);
  g_run_failures.emplace_back(*task, *err);
}
// True when a "snapshots client" task failed with any one of `texts` inside its error. Failures of
// other tasks are passed over, so an error the leader's side reports can't stand in for the
// follower's.
bool follower_run_failed_with(const std::vector<std::string>& texts) {
  std::lock_guard lock(g_runs_mu);
  for (const auto& [task, err] : g_run_failures) {
    if (task != "snapshots client") continue;
    for (const std::string& text : texts) {
      if (err.find(text) != std::string::npos) return true;
    }
  }
  return false;
}
std::string run_failures() {
  std::lock_guard lock(g_runs_mu);
  std::string out;
  for (const auto& [task, err] : g_run_failures) out += task + ": " + err + "\n";
  return out;
}

// Each round adds 40 events, arms one fault and waits until the follower holds the new total, so
// it goes through a failed run and a good one: the totals are 40, 80, 120 and 160.
TEST(ClusterReplication, BrokenPiecesEndTheFollowersRunAndALaterRunConverges) {
  using snapshots::SnapshotsServerFault;
  Node leader("key-2"), follower("key-2");
  ASSERT_TRUE(leader.ns && follower.ns);
  know_each_other({&leader, &follower});
  leader.exec("exec sp_lead()");
  net::set_net_event_sink(&record_run_failure);
  int tick = 1;
  int total = 0;
  // What the follower's run ends with for each fault of the leader's first piece. A flipped
  // byte makes the raw deflate stream invalid or inflate to another width than its chunk's
  // (which of the two depends on where the byte falls).
  const std::vector<std::pair<SnapshotsServerFault, std::vector<std::string>>> faults = {
      {SnapshotsServerFault::kCompressionTwo, {"unsupported compression 2"}},
      {SnapshotsServerFault::kBinaryCommand, {"unexpected binary payload"}},
      {SnapshotsServerFault::kCutPayload, {"the payload is not a valid raw deflate stream"}},
      {SnapshotsServerFault::kFlipPayloadByte,
       {"the payload is not a valid raw deflate stream", "does not fill the chunk",
        "the payload inflates beyond its chunk"}},
  };
  for (const auto& [fault, expected] : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    {
      // Cleared so that a failure from an earlier round can't satisfy this one. The block ends the
      // lock before the work below, as the sink takes the same mutex.
      std::lock_guard lock(g_runs_mu);
      g_run_failures.clear();
    }
    ingest(leader, static_cast<std::uint64_t>(tick++), 40);
    total += 40;
    snapshots::set_snapshots_server_fault(fault, 0);
    // `tick` was raised above, so it is 2 in the first round only; in later rounds the follower is
    // following already.
    if (tick == 2) follower.exec("exec sp_follow(" + u128_text(leader.id) + ")");
    EXPECT_TRUE(eventually([&] { return follower.count() == std::to_string(total); }))
        << follower.count();
    // The run met the fault and ended with an error value; the node went on and converged.
    EXPECT_TRUE(follower_run_failed_with(expected)) << run_failures();
    // The failed run's plan was discarded with the files it had fetched.
    for (const auto& e : std::filesystem::recursive_directory_iterator(follower.dir.path)) {
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
  }
  // The sink and the fault are set for the whole process and would reach into later tests.
  net::set_net_event_sink(nullptr);
  snapshots::set_snapshots_server_fault(SnapshotsServerFault::kNone, 0);
  EXPECT_EQ(leader.count(), std::to_string(total));
  // Not one damaged byte was kept: the follower's events are the leader's.
  auto mine = test_support::query_rows(follower.ns, "select @mt, n from stream");
  auto theirs = test_support::query_rows(leader.ns, "select @mt, n from stream");
  ASSERT_TRUE(mine && theirs);
  // Sorted because only the contents must agree, not the order in which each store returns them.
  std::sort(mine->begin(), mine->end());
  std::sort(theirs->begin(), theirs->end());
  EXPECT_EQ(*mine, *theirs);
}

// Sends one request and returns the first answer, with no real follower behind it, so a test can
// choose what it claims: the connection authenticates `as_instance`, while `req` names the
// instance the exchange is for. The URI and the request are taken by value because the coroutine
// may use them after its caller's expression has ended; `key` stays a pointer, so it must outlive
// the run, as the callers' literals do.
net::Task<Result<std::string>> raw_exchange(net::WebSocketConnector connector, std::string uri,
                                            u128 as_instance, snapshots::BeginExchangeRequest req,
                                            const char* key) {
  Result<net::Connection> c =
      co_await net::open_connection(connector, std::move(uri), "snapshots",
                                    net::AuthenticationKey(std::string_view(key)), as_instance);
  if (!c) co_return fail(std::move(c).error());
  std::string text;
  snapshots::append_json(text, req);
  if (auto sent = co_await c->send(net::Message::text(std::move(text))); !sent) {
    co_return fail(std::move(sent).error());
  }
  Result<net::Message> answer = co_await c->receive();
  if (!answer) co_return fail(std::move(answer).error());
  // Copied out, since the view points into `answer`, which ends with this coroutine.
  co_return std::string(answer->view());
}

TEST(ClusterReplication, AnExchangeForAnotherInstanceIsRefused) {
  Node leader("key-3");
  ASSERT_TRUE(leader.ns);
  leader.exec("exec sp_lead()");
  net::NetRuntime rt;
  runtime::CancellationToken token;
  net::WebSocketConnector connector(net::Timeout::seconds(10), token, false);
  // Runs the coroutine on the network runtime and blocks until its result arrives, so the handler
  // can refer to the local `p`. `as` and `for_instance` are separate so that they can be made to
  // differ.
  auto run = [&](u128 as, u128 for_instance, std::uint8_t compression) {
    snapshots::BeginExchangeRequest req{std::nullopt, bytes::InstanceId::from_u128(for_instance),
                                        compression};
    std::promise<Result<std::string>> p;
    auto f = p.get_future();
    boost::asio::co_spawn(
        rt.strand(), raw_exchange(connector, leader.uri(), as, req, "key-3"),
        [&p](std::exception_ptr, Result<std::string> r) { p.set_value(std::move(r)); });
    return f.get();
  };
  // The peer authenticated as 1234 asks for 99: the leader ends the connection unanswered.
  const std::uint64_t failed_before = net::metric_value(net::NetMetric::kIncomingCompletedErr);
  auto refused = run(1234, 99, 1);
  EXPECT_FALSE(refused);
  // The client can see the connection end before the leader has counted the failure, so the metric
  // is polled.
  EXPECT_TRUE(eventually(
      [&] { return net::metric_value(net::NetMetric::kIncomingCompletedErr) > failed_before; },
      10s));
  // Its own id is answered, and a compression of 7 is taken as 1.
  auto answered = run(1234, 1234, 7);
  ASSERT_TRUE(answered) << answered.error().full_message();
  EXPECT_TRUE(answered->starts_with("{\"NeedsUpdate.2026.1\"")) << *answered;
}

// Without the pause a follower with nothing to fetch could ask again at once, in a tight loop.
TEST(ClusterReplication, UpToDateIsAnsweredNoSoonerThanHalfASecond) {
  Node leader("key-5"), follower("key-5");
  ASSERT_TRUE(leader.ns && follower.ns);
  know_each_other({&leader, &follower});
  leader.exec("exec sp_lead()");
  follower.exec("exec sp_follow(" + u128_text(leader.id) + ")");
  ingest(leader, 1, 25);
  ASSERT_TRUE(eventually([&] { return follower.count() == "25" && all_up_to_date(leader, 1); }));
  auto engine = storage_engine_of(follower.ns.weak());
  ASSERT_TRUE(engine);
  // Read while the follower is still open. Sending this number is what lets the leader answer
  // UpToDate; a request without one gets NeedsUpdate, as in the test above.
  const std::optional<bytes::SnapshotNumber> applied =
      bytes::follower_snapshot_number((*engine)->kernel());
  ASSERT_TRUE(applied);
  const u128 follower_id = follower.id;
  // Drops the test's own reference, which would otherwise keep the store alive past the close.
  engine->reset();
  follower.close();

  // The follower's own exchange, asked again with the snapshot it applied.
  net::NetRuntime rt;
  runtime::CancellationToken token;
  net::WebSocketConnector connector(net::Timeout::seconds(10), token, false);
  snapshots::BeginExchangeRequest req{applied, bytes::InstanceId::from_u128(follower_id), 1};
  // (An exchange the closed follower left running is cancelled by the first ask.)
  int answered = 0;
  // At most four asks for two answers. A failed ask is not counted: one error and then two answers
  // end the loop after three.
  for (int attempt = 0; attempt < 4 && answered < 2; ++attempt) {
    std::promise<Result<std::string>> p;
    auto f = p.get_future();
    // Started before the connection is opened, so `waited` covers the leader's pause in full and
    // the opening can only lengthen it.
    const auto asked = std::chrono::steady_clock::now();
    boost::asio::co_spawn(
        rt.strand(), raw_exchange(connector, leader.uri(), follower_id, req, "key-5"),
        [&p](std::exception_ptr, Result<std::string> r) { p.set_value(std::move(r)); });
    auto answer = f.get();
    const auto waited = std::chrono::steady_clock::now() - asked;
    if (!answer) continue;
    ++answered;
    EXPECT_TRUE(answer->starts_with("{\"UpToDate\"")) << *answer;
    EXPECT_GE(waited, snapshots::kUpToDatePause);
  }
  // Without this, a loop whose asks all failed would check nothing and still pass.
  EXPECT_EQ(answered, 2);
}

std::mutex g_events_mu;
std::vector<std::string> g_task_failures;
// Keeps the error of any task that reports one, so a reader must search for the text it wants;
// `g_events_mu` guards the list, as the sink can run while the test polls it.
void record_failure(const net::NetEvent& e) {
  if (const std::string* err = e.property("err")) {
    std::lock_guard lock(g_events_mu);
    g_task_failures.push_back(*err);
  }
}

// A follower that answers the leader's first piece of a full sync with `Completed`.
net::Task<Result<void>> complete_early(net::WebSocketConnector connector, std::string uri) {
  Result<net::Connection> c =
      co_await net::open_connection(connector, std::move(uri), "snapshots",
                                    net::AuthenticationKey(std::string_view("key-4")), 4242);
  if (!c) co_return fail(std::move(c).error());
  std::string text;
  snapshots::append_json(
      text, snapshots::BeginExchangeRequest{std::nullopt, bytes::InstanceId::from_u128(4242), 0});
  if (auto sent = co_await c->send(net::Message::text(std::move(text))); !sent) {
    co_return fail(std::move(sent).error());
  }
  Result<net::Message> response = co_await c->receive();  // NeedsUpdate
  if (!response) co_return fail(std::move(response).error());
  if (auto sent = co_await c->send(net::Message::text("{\"updated_manifest\":null}")); !sent) {
    co_return fail(std::move(sent).error());
  }
  // The first piece is two messages, the command and then its payload; both are taken so that
  // `Completed` follows exactly one piece.
  Result<net::Message> apply = co_await c->receive();
  if (!apply) co_return fail(std::move(apply).error());
  Result<net::Message> payload = co_await c->receive();
  if (!payload) co_return fail(std::move(payload).error());
  if (auto sent = co_await c->send(net::Message::text("\"Completed\"")); !sent) {
    co_return fail(std::move(sent).error());
  }
  // The leader ends the connection.
  Result<net::Message> after = co_await c->receive();
  // Success is turned round here: a failed receive is the expected end, and a message means the
  // leader kept sending.
  if (after) co_return fail(Error::generic("the leader went on"));
  co_return Result<void>{};
}

TEST(ClusterReplication, AFollowerThatCompletesEarlyEndsTheExchange) {
  Node leader("key-4");
  ASSERT_TRUE(leader.ns);
  leader.exec("exec sp_lead()");
  ingest(leader, 1, 30);
  {
    std::lock_guard lock(g_events_mu);
    g_task_failures.clear();
  }
  net::set_net_event_sink(&record_failure);
  net::NetRuntime rt;
  runtime::CancellationToken token;
  net::WebSocketConnector connector(net::Timeout::seconds(10), token, false);
  std::promise<Result<void>> p;
  auto f = p.get_future();
  boost::asio::co_spawn(rt.strand(), complete_early(connector, leader.uri()),
                        [&p](std::exception_ptr, Result<void> r) { p.set_value(std::move(r)); });
  auto ended = f.get();
  EXPECT_TRUE(ended) << ended.error().full_message();
  // The client's end says nothing of why the leader stopped, so the reported error is looked for
  // too. The lock is taken anew for each look, which leaves the sink free to record in between.
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(g_events_mu);
        for (const auto& e : g_task_failures) {
          if (e.find("replication was terminated early") != std::string::npos) return true;
        }
        return false;
      },
      10s));
  net::set_net_event_sink(nullptr);
}

// A self-signed certificate for the nodes' addresses in a PFX, made with the OpenSSL utility,
// trusted through SSL_CERT_FILE.
struct TestCertificate {
  test_support::TempDir dir;
  // Built from `dir`, so it must stay declared after it: members are initialised in that order.
  std::filesystem::path pfx = dir.path / "node.pfx";
  bool made = false;
  explicit TestCertificate(const std::vector<std::string>& hosts) {
    std::string san = "subjectAltName=";
    // For hosts a and b this gives `subjectAltName=IP:a,IP:b`. The nodes are reached by IP, so the
    // names must be IP entries for the certificate to match.
    for (std::size_t i = 0; i < hosts.size(); ++i) san += (i ? ",IP:" : "IP:") + hosts[i];
    const std::string d = dir.path.string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
        "/cert.pem -days 2 -subj /CN=oskel-test -addext '" + san + "' >/dev/null 2>&1 && " +
        "openssl pkcs12 -export -out " + pfx.string() + " -inkey " + d + "/key.pem -in " + d +
        "/cert.pem -passout pass:pfx-pass >/dev/null 2>&1";
    // The commands are joined with `&&`, so a zero status means both the certificate and the PFX
    // were written.
    made = std::system(make.c_str()) == 0;
    // The certificate signs itself, so it has to be its own trust root. The variable is set for
    // the whole process, and the 1 replaces a value already there.
    if (made) ::setenv("SSL_CERT_FILE", (d + "/cert.pem").c_str(), 1);
  }
};

// The part before the first colon, or the whole text if there is none, as `substr` takes `npos` to
// mean the rest. An IPv6 address would be cut at its first colon.
std::string host_of(const std::string& address) { return address.substr(0, address.find(':')); }

TEST(ClusterReplication, FollowersConvergeOverTls) {
  // Addresses are drawn before the nodes exist because the certificate has to name them, and the
  // nodes are given the finished PFX when they are built.
  const std::string leader_address = random_loopback();
  const std::string follower_address = random_loopback();
  TestCertificate cert({host_of(leader_address), host_of(follower_address)});
  ASSERT_TRUE(cert.made);
  Node leader("tls-key", cert.pfx, leader_address), follower("tls-key", cert.pfx, follower_address);
  ASSERT_TRUE(leader.ns && follower.ns);
  know_each_other({&leader, &follower});
  leader.exec("exec sp_lead()");
  follower.exec("exec sp_follow(" + u128_text(leader.id) + ")");
  ingest(leader, 1, 120);
  // Waiting for 120 first means the other 30 reach a follower that already holds a copy, so a
  // later update is tried over TLS as well as the first sync.
  EXPECT_TRUE(eventually([&] { return follower.count() == "120"; })) << follower.count();
  ingest(leader, 2, 30);
  EXPECT_TRUE(eventually([&] { return follower.count() == "150"; })) << follower.count();
}

}  // namespace
}  // namespace oskel::cluster
