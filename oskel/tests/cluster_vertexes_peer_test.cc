// The leader's "vertexes" server against a peer that speaks the channel by hand: requests that do
// not speak for the authenticated instance, or do not parse, end only their connection; a job
// the peer reports failed fails the leader's query with "remote failure"; a query cancelled on
// the leader reaches the peer as an inactive job; a peer that goes away mid-query ends the query
// with the network failure instead of hanging it. Every wait is bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "cluster_test_nodes.h"
#include "json_mutator.h"
#include "oskel/net/client/open_connection.h"
#include "oskel/net/connection/connection.h"
#include "oskel/net/runtime.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_channel.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_exchange.h"
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_messages.h"
#include "query_test_support.h"

namespace oskel::cluster {
namespace {

using namespace test_nodes;
using vertexes::AvailableCapacity;
using vertexes::ReceiveVertexesRequest;
using vertexes::ReceiveVertexesResponse;

constexpr auto kStep = 15s;
constexpr u128 kPeer = 4242;
const std::string kKey = "peer-key";
// A query whose remote vertexes are all partition reads writing to the leader: nothing is sent to
// the peer over edges, so only the vertexes channel decides how the query ends.
const std::string kPartitionsOnly = "select n from stream for remote";

net::Task<Result<net::Connection>> open_peer(net::WebSocketConnector connector, std::string uri,
                                             u128 as) {
  co_return co_await net::open_connection(connector, std::move(uri), "vertexes",
                                          net::AuthenticationKey(std::string_view(kKey)), as);
}

net::Task<Result<std::string>> send_and_receive(net::Connection* c, net::Message message) {
  if (auto sent = co_await c->send(std::move(message)); !sent)
    co_return fail(std::move(sent).error());
  Result<net::Message> answer = co_await c->receive();
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::string(answer->view());
}

net::Task<void> drop_connection(std::optional<net::Connection>* c) {
  std::optional<net::Connection> gone = std::move(*c);
  c->reset();
  co_return;
}

// One connection of a hand-made peer; each call waits at most `kStep`.
class Peer {
 public:
  Peer(std::string uri, u128 as) : connector_(net::Timeout::seconds(10), token_, false) {
    std::promise<Result<net::Connection>> p;
    auto f = p.get_future();
    boost::asio::co_spawn(
        rt_.strand(), open_peer(connector_, std::move(uri), as),
        [&p](std::exception_ptr, Result<net::Connection> r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.wait_for(kStep), std::future_status::ready);
    Result<net::Connection> c = f.get();
    EXPECT_TRUE(c) << c.error().full_message();
    if (c) connection_.emplace(std::move(*c));
  }
  ~Peer() { close(); }

  Result<std::string> exchange(net::Message message) {
    if (!connection_) return fail(Error::generic("no connection"));
    std::promise<Result<std::string>> p;
    auto f = p.get_future();
    boost::asio::co_spawn(
        rt_.strand(), send_and_receive(&*connection_, std::move(message)),
        [&p](std::exception_ptr, Result<std::string> r) { p.set_value(std::move(r)); });
    if (f.wait_for(kStep) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within the bound";
      token_.cancel();
    }
    return f.get();
  }
  Result<ReceiveVertexesResponse> request(const ReceiveVertexesRequest& r) {
    std::string text = OSKEL_TRY(exchange(net::Message::text(encode_receive_vertexes_request(r))));
    auto parsed = vertexes::parse_receive_vertexes_response(text);
    if (!parsed) return fail(parsed.error().to_error());
    return std::move(*parsed);
  }
  void close() {
    if (!connection_) return;
    std::promise<void> p;
    auto f = p.get_future();
    boost::asio::co_spawn(rt_.strand(), drop_connection(&connection_),
                          [&p](std::exception_ptr) { p.set_value(); });
    f.wait_for(kStep);
  }

 private:
  net::NetRuntime rt_;
  runtime::CancellationToken token_;
  net::WebSocketConnector connector_;
  std::optional<net::Connection> connection_;
};

ReceiveVertexesRequest peer_request(std::uint64_t capacity, std::vector<u128> failed = {},
                                    std::vector<vertexes::AvailableFileChange> files = {}) {
  ReceiveVertexesRequest r;
  r.available_files = std::move(files);
  r.address = "ws://127.0.0.1:1";
  r.instance_id = kPeer;
  r.available_capacity.push_back(AvailableCapacity{{"v2", "sched_class_0"}, capacity});
  r.failed_jobs = std::move(failed);
  return r;
}

// A query of the leader on a thread of its own, cancellable, with a bounded wait for its end.
class RunningLeaderQuery {
 public:
  RunningLeaderQuery(const runtime::NamespaceHandle& ns, std::string text)
      : answer_(done_.get_future()) {
    runner_ = std::thread([this, &ns, text = std::move(text)] {
      auto run = [&]() -> Result<std::vector<std::string>> {
        query::RunningQuery query = OSKEL_TRY(query::begin_query(ns, text, token_));
        test_support::CollectRows sink;
        while (OSKEL_TRY(query.run_step(sink)) != value::StreamStep::Finished) {}
        return sink.rows;
      };
      done_.set_value(run());
    });
  }
  ~RunningLeaderQuery() {
    token_.cancel();
    runner_.join();
  }
  void cancel() { token_.cancel(); }
  // The query's error, or none when it did not fail within `limit`.
  std::optional<std::string> error_within(std::chrono::seconds limit) {
    if (answer_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    Result<std::vector<std::string>> r = answer_.get();
    return r ? std::string("(no error)") : r.error().full_message();
  }

 private:
  runtime::CancellationToken token_;
  std::promise<Result<std::vector<std::string>>> done_;
  std::future<Result<std::vector<std::string>>> answer_;
  std::thread runner_;
};

struct LeaderAndPeer : ::testing::Test {
  Node leader{kKey};
  void SetUp() override {
    ASSERT_TRUE(leader.ns);
    leader.exec("exec sp_lead()");
    for (std::uint64_t tick = 1; tick <= 3; ++tick) ingest(leader, tick, 50);
  }
  // Asks until the leader hands out vertexes; their job ids. The first request reports every
  // file of the leader, as a peer holding a full copy does: partitions go only to a peer that
  // holds their files.
  std::vector<u128> take_vertexes(Peer& peer) {
    std::vector<vertexes::AvailableFileChange> files;
    auto held = vertexes::current_files(*leader.ns);
    EXPECT_TRUE(held) << held.error().full_message();
    if (held) {
      for (const vertexes::AvailableFile& f : *held) {
        files.push_back({vertexes::AvailableFileChange::Kind::Add, f});
      }
    }
    EXPECT_FALSE(files.empty());
    std::vector<u128> jobs;
    eventually(
        [&] {
          auto response = peer.request(peer_request(10, {}, std::exchange(files, {})));
          if (!response) return true;
          for (const auto& v : response->vertexes) jobs.push_back(v.job_id);
          return !jobs.empty();
        },
        20s);
    return jobs;
  }
};

TEST_F(LeaderAndPeer, RequestsNotSpeakingForThePeerEndOnlyTheirConnection) {
  {
    // Authenticated as 4242, speaking for 99.
    Peer peer(leader.uri(), kPeer);
    ReceiveVertexesRequest r = peer_request(0);
    r.instance_id = 99;
    EXPECT_FALSE(peer.request(r));
  }
  for (net::Message bad : {net::Message::text("{\"address\":"), net::Message::text("[1,2,3]"),
                           net::Message::binary(std::string("\x01\x02", 2))}) {
    Peer peer(leader.uri(), kPeer);
    EXPECT_FALSE(peer.exchange(std::move(bad)));
  }
  // The server still answers a good request, and then the next one.
  Peer peer(leader.uri(), kPeer);
  for (int i = 0; i < 2; ++i) {
    auto response = peer.request(peer_request(0));
    ASSERT_TRUE(response) << response.error().full_message();
    EXPECT_TRUE(response->vertexes.empty());
  }
  EXPECT_EQ(leader.count(), "150");
}

TEST_F(LeaderAndPeer, AJobThePeerReportsFailedFailsTheLeadersQuery) {
  Peer peer(leader.uri(), kPeer);
  RunningLeaderQuery query(leader.ns, kPartitionsOnly);
  const std::vector<u128> jobs = take_vertexes(peer);
  ASSERT_FALSE(jobs.empty());
  ASSERT_TRUE(peer.request(peer_request(0, {jobs.front()})));
  const std::optional<std::string> error = query.error_within(15s);
  ASSERT_TRUE(error.has_value()) << "the query did not end";
  EXPECT_NE(error->find("remote failure"), std::string::npos) << *error;
}

TEST_F(LeaderAndPeer, ACancelledQueryReachesThePeerAsAnInactiveJob) {
  Peer peer(leader.uri(), kPeer);
  RunningLeaderQuery query(leader.ns, kPartitionsOnly);
  const std::vector<u128> jobs = take_vertexes(peer);
  ASSERT_FALSE(jobs.empty());
  query.cancel();
  EXPECT_TRUE(query.error_within(15s).has_value());
  bool listed = false;
  eventually(
      [&] {
        auto response = peer.request(peer_request(0));
        if (!response) return true;
        listed = std::find(response->inactive_jobs.begin(), response->inactive_jobs.end(),
                           jobs.front()) != response->inactive_jobs.end();
        return listed;
      },
      15s);
  EXPECT_TRUE(listed);
}

TEST_F(LeaderAndPeer, APeerThatGoesAwayEndsTheQueryWithTheNetworkFailure) {
  std::optional<Peer> peer(std::in_place, leader.uri(), kPeer);
  RunningLeaderQuery query(leader.ns, kPartitionsOnly);
  ASSERT_FALSE(take_vertexes(*peer).empty());
  peer.reset();
  const std::optional<std::string> error = query.error_within(15s);
  ASSERT_TRUE(error.has_value()) << "the query did not end";
  EXPECT_NE(error->find("a network failure caused active work to be canceled"), std::string::npos)
      << *error;
}

// Mutated requests from one peer, each checked against what the exchange's own steps make of
// the same text: a text that does not parse, speaks for another instance, changes files the
// connection does not hold (or adds one twice) or advertises the `local` feature ends that
// connection; any other is answered. Meanwhile another peer holds the vertexes of a running
// query: the first peer's messages, its failures and its reports of the other's jobs as failed
// leave that work alone, and the other peer is served throughout. OSKEL_VERTEXES_MUTATIONS
// raises the number of requests for a long local run.
TEST_F(LeaderAndPeer, MutatedRequestsEndOnlyTheirConnectionAndLeaveOtherPeersWorkAlone) {
  constexpr u128 kOther = 4343;
  Peer other(leader.uri(), kOther);
  RunningLeaderQuery query(leader.ns, kPartitionsOnly);
  auto other_request = [&](std::vector<vertexes::AvailableFileChange> files) {
    ReceiveVertexesRequest r = peer_request(10, {}, std::move(files));
    r.instance_id = kOther;
    return r;
  };
  std::vector<u128> jobs;
  {
    std::vector<vertexes::AvailableFileChange> files;
    auto held = vertexes::current_files(*leader.ns);
    ASSERT_TRUE(held) << held.error().full_message();
    for (const vertexes::AvailableFile& f : *held) {
      files.push_back({vertexes::AvailableFileChange::Kind::Add, f});
    }
    eventually(
        [&] {
          auto response = other.request(other_request(std::exchange(files, {})));
          if (!response) return true;
          for (const auto& v : response->vertexes) jobs.push_back(v.job_id);
          return !jobs.empty();
        },
        20s);
  }
  ASSERT_FALSE(jobs.empty());

  // Requests of the mutated peer, about files no partition reads (ids the store never made).
  using Kind = vertexes::AvailableFileChange::Kind;
  const vertexes::AvailableFile fake{7, vertexes::U64Range{0, 4096}, std::nullopt};
  const std::vector<std::string> corpus = {
      encode_receive_vertexes_request(peer_request(0)),
      encode_receive_vertexes_request(peer_request(3, {jobs.front(), 5}, {{Kind::Add, fake}})),
      encode_receive_vertexes_request(
          peer_request(1, {}, {{Kind::Update, fake}, {Kind::Remove, {7, {}, {}}}})),
  };
  std::size_t rounds = 40;
  if (const char* env = std::getenv("OSKEL_VERTEXES_MUTATIONS")) {
    rounds = std::strtoull(env, nullptr, 10);
  }
  test_support::JsonMutator mutate(61);
  std::mt19937_64 g(62);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(g);
  };
  std::optional<Peer> peer;
  // The file set the leader keeps for the peer's connection, followed here.
  queries::FileSet files;
  std::size_t ended = 0, answered = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (!peer) {
      peer.emplace(leader.uri(), kPeer);
      files = queries::FileSet();
    }
    std::string text;
    bool binary = false;
    switch (pick(8)) {
      case 0: {  // a request put together at random: its steps refuse some
        ReceiveVertexesRequest r = peer_request(pick(3));
        if (pick(6) == 0) r.instance_id = 99;
        static const std::vector<std::string> kFeatures = {"v2", "local", "sched_class_0", ""};
        r.available_capacity[0].features = {kFeatures[pick(4)], kFeatures[pick(4)]};
        for (std::size_t n = pick(4); n > 0; --n) {
          const auto kind = static_cast<Kind>(pick(3));
          const u128 id = 1 + pick(3);
          r.available_files.push_back(
              {kind, kind == Kind::Remove ? vertexes::AvailableFile{id, {}, {}}
                                          : vertexes::AvailableFile{id, fake.byte_range, {}}});
        }
        r.failed_jobs = {jobs[pick(jobs.size())], pick(1000)};
        text = encode_receive_vertexes_request(r);
        break;
      }
      case 1: text = corpus[pick(corpus.size())]; break;
      case 2:
        binary = true;
        text = mutate.mutate(corpus[pick(corpus.size())]);
        break;
      default: text = mutate.mutate(corpus[pick(corpus.size())]); break;
    }
    // What the exchange's steps make of it.
    bool answer = false;
    if (!binary) {
      auto request = vertexes::parse_receive_vertexes_request(text);
      answer = request && vertexes::check_request_peer(*request, kPeer) &&
               vertexes::apply_file_changes(files, request->available_files);
      for (std::size_t i = 0; answer && i < request->available_capacity.size(); ++i) {
        answer =
            vertexes::remote_capacity_features(request->available_capacity[i].features).has_value();
      }
    }
    Result<std::string> got =
        peer->exchange(binary ? net::Message::binary(text) : net::Message::text(text));
    ASSERT_EQ(got.has_value(), answer)
        << text << "\n -> " << (got ? *got : got.error().full_message());
    if (got) {
      ++answered;
      auto response = vertexes::parse_receive_vertexes_response(*got);
      ASSERT_TRUE(response) << *got;
      EXPECT_TRUE(response->vertexes.empty()) << *got;
    } else {
      ++ended;
      peer.reset();
    }
    // The other peer is served, and its work goes on.
    auto served = other.request(other_request({}));
    ASSERT_TRUE(served) << served.error().full_message();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_FALSE(query.error_within(1s).has_value()) << "the other peer's query ended";
  std::printf("[ vertexes ] %zu requests: %zu answered, %zu ended their connection\n", rounds,
              answered, ended);
  EXPECT_GT(answered, rounds / 10);
  EXPECT_GT(ended, rounds / 10);
}

}  // namespace
}  // namespace oskel::cluster
