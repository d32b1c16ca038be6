// Strangers at a cluster's listeners, all on loopback addresses: a process without the key that
// listens where the leader was cannot make a follower apply anything, however it answers the
// handshake; silent connections that hold every handshake place do not keep a restarted
// follower from its leader nor fail remote queries; and a knock of a few hundred connections
// does not stall replication or remote queries on the connections the nodes already hold.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "cluster_test_nodes.h"
#include "oskel/net/connection/handshake.h"
#include "oskel/net/client/open_connection.h"
#include "oskel/net/metrics.h"
#include "oskel/net/server/connection_server.h"
#include "oskel/net/transport/websockets/acceptor.h"
#include "oskel/net/transport/websockets/listen_endpoint.h"
#include "oskel/oskel/cluster/protocol/snapshots/snapshot_messages.h"
#include "query_test_support.h"

namespace oskel::cluster {
namespace {

using namespace std::chrono_literals;
using namespace test_nodes;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The rows of `text`, or its error; a query still running after `limit` is cancelled.
Result<std::vector<std::string>> bounded_rows(const runtime::NamespaceHandle& ns,
                                              const std::string& text,
                                              std::chrono::seconds limit = 30s) {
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
  if (answer.wait_for(limit) != std::future_status::ready) token.cancel();
  Result<std::vector<std::string>> rows = answer.get();
  runner.join();
  return rows;
}

// A node whose store can be closed and opened again at the same place and address.
struct RestartableNode {
  test_support::TempDir dir;
  std::string key;
  std::string address = random_loopback();
  runtime::NamespaceHandle ns;
  u128 id = 0;

  explicit RestartableNode(std::string k) : key(std::move(k)) { open(); }
  ~RestartableNode() { close(); }
  void open() {
    assembly::StoreNamespaceOptions o;
    o.worker_threads = 2;
    o.cluster.emplace();
    o.cluster->store_path = dir.path / "s.oskel";
    o.cluster->listen_endpoint = uri();
    o.cluster->authentication_key.assign(key.begin(), key.end());
    auto opened = assembly::StoreNamespace::open(o);
    ASSERT_TRUE(opened) << opened.error().full_message();
    ns = std::move(*opened);
    id = (*storage_engine_of(ns.weak()))->instance_id().to_u128();
  }
  void close() {
    if (!ns) return;
    assembly::StoreNamespace::close(ns);
    ns.release();
  }
  std::string uri() const { return "ws://" + address; }
  std::string count() {
    auto rows = test_support::query_rows(ns, "select count(*) from stream");
    return rows && !rows->empty() ? rows->front() : "?";
  }
  void exec(const std::string& text) {
    auto rows = test_support::query_rows(ns, text);
    ASSERT_TRUE(rows) << text << ": " << rows.error().full_message();
  }
  void follow(Node& leader) {
    exec("exec sp_cluster_node_upsert(" + u128_text(leader.id) + ", '" + leader.uri() + "')");
    exec("exec sp_cluster_node_upsert(" + u128_text(id) + ", '" + uri() + "')");
    leader.exec("exec sp_cluster_node_upsert(" + u128_text(id) + ", '" + uri() + "')");
    exec("exec sp_follow(" + u128_text(leader.id) + ")");
  }
};

// The row of sys_params that names `parameter`.
std::string param_row(const runtime::NamespaceHandle& ns, std::string_view parameter) {
  auto rows = test_support::query_rows(ns, "select * from sys_params");
  if (!rows) return "?";
  for (const std::string& r : *rows) {
    if (r.find(std::string("\"") + std::string(parameter) + "\"") != std::string::npos) return r;
  }
  return "none";
}

// What a process on the path sees of a leader: its full-sync manifest, asked for as any
// follower would. Here it is asked with the key, standing in for one read off a plain link.
net::Task<Result<std::string>> observed_manifest(std::string uri, std::string key, u128 as) {
  net::WebSocketConnector connector(net::Timeout::seconds(10), runtime::CancellationToken(), false);
  Result<net::Connection> c = co_await net::open_connection(
      connector, std::move(uri), "snapshots", net::AuthenticationKey(std::string_view(key)), as);
  if (!c) co_return fail(std::move(c).error());
  std::string text;
  snapshots::append_json(
      text, snapshots::BeginExchangeRequest{std::nullopt, bytes::InstanceId::from_u128(as), 0});
  if (auto sent = co_await c->send(net::Message::text(std::move(text))); !sent) {
    co_return fail(std::move(sent).error());
  }
  Result<net::Message> answer = co_await c->receive();
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::string(answer->view());
}

// The observed manifest turned into one that would empty a follower: no files at all, and a
// follower stale time-out of 7 seconds.
std::optional<std::string> wiping_manifest(const std::string& observed) {
  auto response = snapshots::parse_begin_exchange_response(observed);
  if (!response) return std::nullopt;
  auto* needs = std::get_if<snapshots::BeginExchangeResponse::NeedsUpdate>(&response->value);
  if (needs == nullptr) return std::nullopt;
  bytes::ReplicationManifest& m = needs->manifest;
  m.ops = bytes::ManifestOperationQueue();
  m.to_snapshot.write_ops += 1;
  bool set = false;
  for (bytes::ManifestParam& p : m.params) {
    if (p.name.view().find("replstalesecs") != std::string_view::npos) {
      p.value = bytes::ManifestText::owned("7");
      set = true;
    }
  }
  if (!set) {
    m.params.push_back(bytes::ManifestParam{bytes::ManifestText::owned("const-replstalesecs"),
                                            bytes::ManifestText::owned("7")});
  }
  std::string out;
  if (!snapshots::append_json(out, *response)) return std::nullopt;
  return out;
}

// "127.a.b.c:port" as an endpoint.
boost::asio::ip::tcp::endpoint endpoint_of(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  return {boost::asio::ip::make_address_v4(address.substr(0, colon)),
          static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
}

// Opens a connection to `address` and closes it at once.
void touch(const std::string& address) {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect(endpoint_of(address), ec);
}

// A blocking TCP connection of the test's own (-1 when it could not connect).
int connect_to(const std::string& address) {
  const auto e = endpoint_of(address);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port());
  sa.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `until` is in what came, the peer closed, or `limit` passed.
std::string read_until(int fd, std::string_view until, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (got.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A masked text frame from a client.
std::string client_text_frame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ key[i % 4]);
  return f;
}

constexpr std::string_view kOpeningRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// A request signed with no key at all: each costs the server one signature check.
constexpr std::string_view kUnsignedRequest =
    R"({"version":1,"protocol":"edges","instance_id":1,"signature":"JGFyZ29uMmlkJHY9MTkkbT0xOTQ1Nix0PTIscD0xJHg","client_nonce":"QUFFQ0F3UUZCZ2NJQ1FvTERBME9Edw"})";

// `count` connections to `address` that send nothing, each opened again (at most `per_second`
// a second) when the server closes it, until the crowd is dropped.
class SilentCrowd {
 public:
  SilentCrowd(std::string address, int count, int per_second)
      : address_(std::move(address)), count_(count), per_second_(per_second) {
    for (int i = 0; i < count_; ++i) {
      const int fd = connect_to(address_);
      if (fd >= 0) fds_.push_back(fd);
    }
    opened_ = static_cast<int>(fds_.size());
    thread_ = std::thread([this] { keep(); });
  }
  ~SilentCrowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  int opened() const { return opened_.load(); }
  int closed_by_server() const { return closed_.load(); }

 private:
  void keep() {
    auto window = std::chrono::steady_clock::now();
    int in_window = 0;
    while (!stop_) {
      std::vector<pollfd> polls;
      for (int fd : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
      (void)::poll(polls.data(), polls.size(), 20);
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0) continue;
        char b[64];
        if (::recv(polls[i].fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;
        ::close(polls[i].fd);
        polls[i].fd = -1;
        ++closed_;
      }
      fds_.clear();
      for (const pollfd& p : polls) {
        if (p.fd >= 0) fds_.push_back(p.fd);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - window >= 1s) {
        window = now;
        in_window = 0;
      }
      while (static_cast<int>(fds_.size()) < count_ && in_window < per_second_) {
        const int fd = connect_to(address_);
        if (fd < 0) break;
        fds_.push_back(fd);
        ++in_window;
        ++opened_;
      }
    }
  }

  std::string address_;
  int count_;
  int per_second_;
  std::vector<int> fds_;
  std::atomic<int> opened_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One knock of a stranger: a silent connection, junk, or an upgrade with a request it cannot
// sign, each let go once the server has answered or after a short while.
void knock(const std::string& address, int kind) {
  const int fd = connect_to(address);
  if (fd < 0) return;
  switch (kind % 3) {
    case 0: (void)read_until(fd, "never", 300ms); break;
    case 1:
      (void)write_all(fd, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 junk");
      (void)read_until(fd, "never", 300ms);
      break;
    default:
      if (write_all(fd, kOpeningRequest) &&
          read_until(fd, "\r\n\r\n", 2s).find("101") != std::string::npos) {
        (void)write_all(fd, client_text_frame(kUnsignedRequest));
        (void)read_until(fd, "never", 2s);
      }
      break;
  }
  ::close(fd);
}

enum class Answer { kBareStatus, kProofOfAnotherKey };

struct StrangerLog {
  std::atomic<int> snapshot_handshakes_answered{0};
  std::atomic<int> exchanges_begun{0};  // a follower that went on after the answer
  std::atomic<int> answered[2] = {0, 0};
};

// One connection of the stranger: the challenge, then an acceptance it cannot back with the key,
// then, for a follower that goes on, the wiping manifest and an immediate end of the sync.
net::Task<void> serve_as_stranger(net::WebSocketAcceptor* acceptor, std::string manifest,
                                  StrangerLog* log) {
  Result<net::AcceptedSocket> socket = co_await acceptor->accept();
  if (!socket) co_return;
  Result<net::Connection> c =
      co_await net::establish_connection(acceptor->settings(), std::move(*socket));
  if (!c) co_return;
  const net::ChallengeResponse challenge{1, bytes_of("AAECAwQFBgcICQoLDA0ODw")};
  if (!co_await net::send_message(c->sender(), challenge)) co_return;
  Result<net::HandshakeRequest> request =
      co_await net::receive_message<net::HandshakeRequest>(c->receiver());
  if (!request || request->protocol != "snapshots") co_return;
  const int n = log->snapshot_handshakes_answered.fetch_add(1);
  const Answer answer = n % 2 == 0 ? Answer::kBareStatus : Answer::kProofOfAnotherKey;
  net::HandshakeResponse response{200, std::nullopt, std::nullopt, std::nullopt};
  if (answer == Answer::kProofOfAnotherKey && request->client_nonce) {
    response.instance_id = 77;
    response.proof = bytes_of(*net::compute_handshake_signature(
        net::AuthenticationKey(std::string_view("not-the-key")).bytes(), *request->client_nonce,
        77));
  }
  log->answered[static_cast<int>(answer)].fetch_add(1);
  if (!co_await net::send_message(c->sender(), response)) co_return;
  c->end_handshake();
  Result<net::Message> begin = co_await c->receive();
  if (!begin) co_return;
  log->exchanges_begun.fetch_add(1);
  if (!co_await c->send(net::Message::text(manifest))) co_return;
  Result<net::Message> planned = co_await c->receive();
  if (!planned) co_return;
  if (!co_await c->send(net::Message::text("\"Completed\""))) co_return;
  (void)co_await c->receive();  // the follower's own "Completed"
}

net::Task<void> stranger_loop(net::WebSocketAcceptor* acceptor, std::string manifest,
                              StrangerLog* log, runtime::CancellationToken stop) {
  while (!stop.is_cancelled()) co_await serve_as_stranger(acceptor, manifest, log);
}

TEST(ClusterStrangers, AFollowerAppliesNothingFromAServerThatCannotProveTheKey) {
  Node leader("the-key"), follower("the-key");
  ASSERT_TRUE(leader.ns && follower.ns);
  know_each_other({&leader, &follower});
  leader.exec("exec sp_lead()");
  follower.exec("exec sp_follow(" + u128_text(leader.id) + ")");
  ingest(leader, 1, 200);
  ingest(leader, 2, 100);
  ASSERT_TRUE(eventually([&] { return follower.count() == "300"; })) << follower.count();
  const std::string params_before =
      param_row(follower.ns, "replication_follower_stale_timeout_secs");
  ASSERT_NE(params_before.find("300"), std::string::npos) << params_before;

  net::NetRuntime rt;
  std::optional<std::string> manifest;
  {
    auto observed = boost::asio::co_spawn(
        rt.strand(), observed_manifest(leader.uri(), "the-key", 4321), boost::asio::use_future);
    ASSERT_EQ(observed.wait_for(20s), std::future_status::ready);
    Result<std::string> text = observed.get();
    ASSERT_TRUE(text) << text.error().full_message();
    manifest = wiping_manifest(*text);
    ASSERT_TRUE(manifest) << *text;
  }

  // The leader goes away and the stranger listens where it was.
  const std::string leader_address = leader.address;
  leader.close();
  Result<net::ListenEndpoint> endpoint =
      net::parse_listen_endpoint("ws://" + leader_address, std::nullopt, std::nullopt);
  ASSERT_TRUE(endpoint) << endpoint.error().full_message();
  runtime::CancellationToken stop;
  Result<net::WebSocketAcceptor> acceptor =
      net::bind_acceptor(rt.executor(), *endpoint, stop, net::Timeout::seconds(5));
  ASSERT_TRUE(acceptor) << acceptor.error().full_message();
  StrangerLog log;
  auto served = boost::asio::co_spawn(rt.strand(), stranger_loop(&*acceptor, *manifest, &log, stop),
                                      boost::asio::use_future);
  // The follower comes back to the address again and again; each answer is given at least once.
  EXPECT_TRUE(
      eventually([&] { return log.answered[0].load() >= 1 && log.answered[1].load() >= 1; }, 30s))
      << log.answered[0].load() << " " << log.answered[1].load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.exchanges_begun.load(), 0);
  EXPECT_EQ(follower.count(), "300");
  EXPECT_EQ(param_row(follower.ns, "replication_follower_stale_timeout_secs"), params_before);
  auto rows = test_support::query_rows(follower.ns, "select n from stream where n = 7");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);

  stop.cancel();
  // One more connection ends the stranger's loop, which the follower's own may do first.
  touch(leader_address);
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace oskel::cluster

namespace oskel::cluster {
namespace {

// A leader with a follower that replicates, and a second follower that can be restarted.
struct LeaderWithFollower : ::testing::Test {
  Node leader{"crowd-key"};
  std::optional<RestartableNode> follower;

  void SetUp() override {
    ASSERT_TRUE(leader.ns);
    leader.exec("exec sp_cluster_node_upsert(" + u128_text(leader.id) + ", '" + leader.uri() +
                "')");
    leader.exec("exec sp_lead()");
    follower.emplace("crowd-key");
    ASSERT_TRUE(follower->ns);
    follower->follow(leader);
    for (std::uint64_t tick = 1; tick <= 3; ++tick) ingest(leader, tick, 100);
    ASSERT_TRUE(eventually([&] { return follower->count() == "300"; })) << follower->count();
    ASSERT_TRUE(eventually([&] { return all_up_to_date(leader, 1); }));
  }

  // A query of the leader that runs on the follower, answered within `limit`.
  void expect_remote_answer(std::chrono::seconds limit, const std::string& expected) {
    const auto start = std::chrono::steady_clock::now();
    auto rows = bounded_rows(leader.ns, "select count(*) from stream for remote", limit);
    ASSERT_TRUE(rows) << rows.error().full_message();
    EXPECT_EQ(*rows, std::vector<std::string>{expected});
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  }
};

TEST_F(LeaderWithFollower, SilentStrangersHoldingEveryPlaceDoNotKeepARestartedFollowerOut) {
  follower->close();
  ingest(leader, 4, 50);
  const net::HandshakeClosures before = net::handshake_closures();
  // More silent connections than the leader has places, opened again as soon as they close.
  SilentCrowd crowd(leader.address, 100, 20);
  ASSERT_GE(crowd.opened(), 90);
  // Long enough for every place to be held longer than a place is kept against newcomers.
  std::this_thread::sleep_for(1500ms);
  const auto restarted = std::chrono::steady_clock::now();
  follower->open();
  ASSERT_TRUE(follower->ns);
  follower->follow(leader);
  EXPECT_TRUE(eventually([&] { return follower->count() == "350"; }, 10s)) << follower->count();
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 6s);
  expect_remote_answer(10s, "350");
  // What the leader closed to make room is counted.
  EXPECT_GT(net::handshake_closures().evicted, before.evicted);
  EXPECT_GT(crowd.closed_by_server(), 0);
}

TEST_F(LeaderWithFollower, AKnockOfStrangersStallsNeitherReplicationNorRemoteQueries) {
  std::atomic<bool> knocking{true};
  std::atomic<int> knocks{0};
  std::vector<std::thread> strangers;
  for (int t = 0; t < 6; ++t) {
    strangers.emplace_back([&, t] {
      for (int i = t; knocking && knocks.load() < 600; i += 6) {
        knock(leader.address, i);
        ++knocks;
      }
    });
  }
  // While they knock, the leader writes and the follower keeps up, and remote queries answer.
  int total = 300;
  for (std::uint64_t tick = 10; tick < 14; ++tick) {
    ingest(leader, tick, 25);
    total += 25;
    const auto written = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return follower->count() == std::to_string(total); }, 10s))
        << follower->count() << " of " << total << " after " << knocks.load() << " knocks";
    EXPECT_LT(std::chrono::steady_clock::now() - written, 5s);
    expect_remote_answer(10s, std::to_string(total));
  }
  knocking = false;
  for (auto& s : strangers) s.join();
  EXPECT_GE(knocks.load(), 100);
}

}  // namespace
}  // namespace oskel::cluster
