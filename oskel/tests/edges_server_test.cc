// The receiving end of the "edges" channel over a loopback connection: rows of a payload reach
// the registered port channel and each accepted payload is answered with its readiness event; a
// done payload completes the edge; malformed, truncated and unmatched payloads end the
// connection (failing the edges on it) or fail only their edge, and the server goes on serving
// new connections.

#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "oskel/net/client/open_connection.h"
#include "oskel/net/server/connection_server.h"
#include "oskel/net/transport/websockets/listen_endpoint.h"
#include "oskel/oskel/cluster/protocol/edges/edges_client.h"
#include "oskel/oskel/cluster/protocol/edges/edges_server.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/runtime/channel/registry.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::cluster::edges {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using runtime::RuntimeExecutionContext;

const std::string_view kKey = "edges-test-key";

std::string random_loopback() {
  std::random_device rd;
  std::mt19937 g(rd());
  std::uniform_int_distribution<int> octet(1, 254);
  std::uniform_int_distribution<int> port(20000, 60000);
  return "127." + std::to_string(octet(g)) + "." + std::to_string(octet(g)) + "." +
         std::to_string(octet(g)) + ":" + std::to_string(port(g));
}

template <class T>
T run(net::NetRuntime& rt, net::Task<T> task) {
  std::future<T> f = boost::asio::co_spawn(rt.strand(), std::move(task), boost::asio::use_future);
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

// One edges server on its own loopback address.
struct EdgesNode {
  net::NetRuntime rt;
  runtime::CancellationToken token;
  std::shared_ptr<EdgeNetwork> network = std::make_shared<EdgeNetwork>();
  std::string uri = "ws://" + random_loopback();
  std::optional<net::ServiceHandle> acceptor;

  explicit EdgesNode(EdgesServerOptions options = {}) { listen(edges_server(network, options)); }
  // A node whose "edges" connections are served by `handler` instead of the edges server.
  explicit EdgesNode(net::ConnectionHandler handler) { listen(std::move(handler)); }

  void listen(net::ConnectionHandler handler) {
    auto endpoint = net::parse_listen_endpoint(uri, std::nullopt, std::nullopt);
    EXPECT_TRUE(endpoint.has_value());
    auto server = std::make_shared<const net::ConnectionServer>(
        net::ConnectionServer::for_endpoint(*endpoint, net::AuthenticationKey(kKey), 1, token)
            .add_handler(std::string(kEdgesChannel), std::move(handler)));
    acceptor.emplace(net::start_server_acceptor_service(rt.strand(), std::move(server), token));
  }
  ~EdgesNode() {
    token.cancel();
    run(rt, net::stop_service(std::move(*acceptor)));
  }

  // True once a connection is accepted (the acceptor binds in the background).
  bool wait_listening() {
    auto c = connect();
    return c.has_value();
  }

  Result<net::Connection> connect() {
    net::WebSocketConnector connector(net::Timeout::seconds(10), token, false);
    for (int attempt = 0;; ++attempt) {
      auto c = run(rt, net::open_connection(connector, uri, std::string(kEdgesChannel),
                                            net::AuthenticationKey(kKey), 2));
      if (c || attempt == 50) return c;
      std::this_thread::sleep_for(50ms);  // the acceptor binds in the background
    }
  }
};

net::Task<Result<net::Message>> send_and_receive(net::Connection& c, std::string payload) {
  net::Message m = net::Message::binary(std::move(payload));
  Result<void> sent = co_await c.send(std::move(m));
  if (!sent) co_return fail(std::move(sent).error());
  co_return co_await c.receive();
}

net::Task<Result<void>> send_only(net::Connection& c, std::string payload) {
  net::Message m = net::Message::binary(std::move(payload));
  co_return co_await c.send(std::move(m));
}

net::Task<Result<net::Message>> receive_only(net::Connection& c) { co_return co_await c.receive(); }

net::Task<Result<net::Message>> send_text_and_receive(net::Connection& c) {
  net::Message m = net::Message::text("{}");
  Result<void> sent = co_await c.send(std::move(m));
  if (!sent) co_return fail(std::move(sent).error());
  co_return co_await c.receive();
}

struct Port {
  RuntimeExecutionContext task = RuntimeExecutionContext::standalone();
  u128 id;
  std::optional<queries::PortReceiver> receiver;

  Port(EdgeNetwork& network, u128 port, std::uint64_t columns, std::uint32_t segments = 1)
      : id(port) {
    EXPECT_TRUE(runtime::ChannelRegistry::register_channel<queries::PortRow>(task, port, false, 10,
                                                                             segments));
    for (std::uint32_t s = 0; s < segments; ++s) {
      auto sender = runtime::ChannelRegistry::lookup_sender<queries::PortRow>(task, port, s);
      EXPECT_TRUE(sender.has_value());
      network.incoming_edge(IncomingEdge{std::move(*sender), task, {port, s}, columns, {}});
    }
    receiver.emplace(*runtime::ChannelRegistry::lookup_receiver<queries::PortRow>(task, port));
  }

  // Every row until the channel completes.
  Result<std::vector<queries::PortRow>> drain() {
    std::vector<queries::PortRow> rows;
    for (;;) {
      auto next = receiver->poll_next();
      if (!next) return fail(std::move(next).error());
      if (!*next) return rows;
      rows.push_back(std::move(**next));
    }
  }
};

queries::PortRow text_row(const std::string& text) {
  queries::PortRow row;
  row.push_back(value::Value::string(text).to_owned());
  return row;
}

// The encoding of a row of strings; an empty text stands for an absent column.
std::string row_of(std::initializer_list<std::string_view> texts) {
  std::vector<value::Value> v;
  for (std::string_view t : texts)
    v.push_back(t.empty() ? value::Value::absent() : value::Value::string(t));
  std::string out;
  value::dataframe_write_row(v, out);
  return out;
}

TEST(EdgesServer, RowsReachThePortAndEachPayloadIsAnsweredWithItsReadiness) {
  EdgesNode node;
  Port port(*node.network, 77, 2, 2);
  Port empty(*node.network, 78, 0);
  auto c = node.connect();
  ASSERT_TRUE(c.has_value()) << c.error().full_message();

  const std::vector<std::string> rows{row_of({"a", ""}), row_of({"b", "c"})};
  auto ready = run(node.rt, send_and_receive(*c, encode_edge_payload({77, 1}, false, rows)));
  ASSERT_TRUE(ready.has_value()) << ready.error().full_message();
  ASSERT_EQ(ready->size(), kReadyEventSize);
  EXPECT_EQ(*parse_ready_event(ready->bytes()), (EdgeKey{77, 1}));
  // The count body of a port without columns: three empty rows, then done.
  ASSERT_TRUE(run(node.rt, send_and_receive(*c, encode_empty_rows_payload({78, 0}, false, 3))));
  ASSERT_TRUE(run(node.rt, send_only(*c, encode_empty_rows_payload({78, 0}, true, 0))));
  // Both segments done; segment 0's first payload is its last.
  ASSERT_TRUE(run(node.rt, send_only(*c, encode_edge_payload({77, 1}, true, {}))));
  ASSERT_TRUE(run(node.rt, send_only(*c, encode_edge_payload({77, 0}, true, rows))));

  auto got = port.drain();
  ASSERT_TRUE(got.has_value()) << got.error().full_message();
  EXPECT_EQ(got->size(), 4u);
  auto none = empty.drain();
  ASSERT_TRUE(none.has_value()) << none.error().full_message();
  ASSERT_EQ(none->size(), 3u);
  EXPECT_TRUE((*none)[0].empty());
  EXPECT_EQ(node.network->incoming_count(), 0u);
}

// A count body claims up to 2^32 - 1 rows in five bytes: the rows reach the port while they are
// still being made, a bounded batch at a time, instead of all being made first.
TEST(EdgesServer, RowsWithoutColumnsArriveABatchAtATimeWhateverTheirCount) {
  EdgesNode node;
  Port few(*node.network, 82, 0);
  Port huge(*node.network, 83, 0);
  auto c = node.connect();
  ASSERT_TRUE(c.has_value()) << c.error().full_message();
  // More rows than one batch and not a multiple of it, over a channel of 10: the readiness comes
  // once every row found room.
  ASSERT_TRUE(run(node.rt, send_only(*c, encode_empty_rows_payload({82, 0}, false, 2'500))));
  for (int i = 0; i < 2'500; ++i) {
    auto next = few.receiver->poll_next();
    ASSERT_TRUE(next.has_value() && next->has_value()) << "row " << i;
  }
  auto ready = run(node.rt, receive_only(*c));
  ASSERT_TRUE(ready.has_value()) << ready.error().full_message();
  EXPECT_EQ(*parse_ready_event(ready->bytes()), (EdgeKey{82, 0}));
  ASSERT_TRUE(run(node.rt, send_only(*c, encode_empty_rows_payload({82, 0}, true, 1))));
  auto got = few.drain();
  ASSERT_TRUE(got.has_value()) << got.error().full_message();
  EXPECT_EQ(got->size(), 1u);

  ASSERT_TRUE(run(node.rt, send_only(*c, encode_empty_rows_payload({83, 0}, false, 0xFFFFFFFFu))));
  for (int i = 0; i < 5'000; ++i) {
    auto next = huge.receiver->poll_next();
    ASSERT_TRUE(next.has_value() && next->has_value()) << "row " << i;
    EXPECT_TRUE((**next).empty());
  }
  // Dropping the port's receiver ends the delivery of the rest.
  huge.receiver.reset();
}

TEST(EdgesServer, ABadBodyFailsOnlyItsEdge) {
  EdgesNode node;
  Port bad(*node.network, 80, 0);
  Port good(*node.network, 81, 1);
  auto c = node.connect();
  ASSERT_TRUE(c.has_value());
  std::string six = encode_edge_payload({80, 0}, false, {});
  six += "\xFE\x03\x00\x00\x00\x00"s;
  ASSERT_TRUE(run(node.rt, send_only(*c, six)));
  ASSERT_TRUE(
      run(node.rt, send_only(*c, encode_edge_payload({81, 0}, true, std::vector{row_of({"x"})}))));
  auto rows = good.drain();
  ASSERT_TRUE(rows.has_value()) << rows.error().full_message();
  EXPECT_EQ(rows->size(), 1u);
  auto failed = bad.drain();
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(bad.task->failure().has_value());
  EXPECT_NE(bad.task->failure()->full_message().find("expected a payload of 5 bytes, but got 6"),
            std::string::npos);
}

TEST(EdgesServer, MalformedPayloadsEndTheConnectionAndItsReadyEdges) {
  EdgesNode node;
  for (const std::string& broken : {std::string(16, '\x02'), "\x00"s + std::string(23, '\0'),
                                    "\x04"s + std::string(24, '\0')}) {
    Port port(*node.network, 90, 1);
    auto c = node.connect();
    ASSERT_TRUE(c.has_value()) << c.error().full_message();
    // The edge becomes ready on this connection, then a broken payload follows.
    ASSERT_TRUE(run(node.rt, send_and_receive(*c, encode_edge_payload({90, 0}, false, {}))));
    auto ended = run(node.rt, send_and_receive(*c, broken));
    EXPECT_FALSE(ended.has_value());
    EXPECT_FALSE(port.drain().has_value());
    ASSERT_TRUE(port.task->failure().has_value());
    EXPECT_NE(port.task->failure()->full_message().find(
                  "a network failure caused active work to be canceled"),
              std::string::npos)
        << port.task->failure()->full_message();
    // A text message ends a connection the same way.
    Port other(*node.network, 91, 1);
    auto t = node.connect();
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(run(node.rt, send_and_receive(*t, encode_edge_payload({91, 0}, false, {}))));
    auto text = run(node.rt, send_text_and_receive(*t));
    EXPECT_FALSE(text.has_value());
    EXPECT_FALSE(other.drain().has_value());
  }
}

TEST(EdgesServer, AnEdgeThatNeverRegistersEndsTheConnectionInsteadOfHangingItsSender) {
  EdgesNode node(EdgesServerOptions{200ms});
  Port waiting(*node.network, 95, 1);
  auto c = node.connect();
  ASSERT_TRUE(c.has_value());
  // The edge becomes ready here; then a payload comes for a port nobody registers.
  ASSERT_TRUE(run(node.rt, send_and_receive(*c, encode_edge_payload({95, 0}, false, {}))));
  const auto start = std::chrono::steady_clock::now();
  auto ended = run(node.rt, send_and_receive(*c, encode_edge_payload({96, 0}, false, {})));
  EXPECT_FALSE(ended.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(waiting.drain().has_value());
  ASSERT_TRUE(waiting.task->failure().has_value());
  EXPECT_NE(waiting.task->failure()->full_message().find(
                "waiting for an incoming edge (port: 96, segment: 0, done: false, data_len: 0) to "
                "be available timed out"),
            std::string::npos)
      << waiting.task->failure()->full_message();
  // A payload that arrives before its registration is delivered once it is made.
  auto late = node.connect();
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(run(
      node.rt, send_only(*late, encode_edge_payload({97, 0}, true, std::vector{row_of({"y"})}))));
  std::this_thread::sleep_for(50ms);
  Port registered(*node.network, 97, 1);
  auto rows = registered.drain();
  ASSERT_TRUE(rows.has_value()) << rows.error().full_message();
  EXPECT_EQ(rows->size(), 1u);
}

// A node's edges client: the rows of a local channel reach the port of a vertex on another node,
// one payload per edge in flight, whatever the channel's capacity; rows without columns travel as
// counts; an edge to a node the table does not know fails its task.
struct ClientNode {
  net::NetRuntime rt;
  runtime::CancellationToken token;
  std::shared_ptr<ClusterState> state = std::make_shared<ClusterState>(runtime::WeakNamespace{});
  std::shared_ptr<EdgeNetwork> network = std::make_shared<EdgeNetwork>();

  ClientNode() {
    ClientSettings settings{net::AuthenticationKey(kKey), 2,
                            net::WebSocketConnector(net::Timeout::seconds(10), token, false)};
    boost::asio::co_spawn(rt.strand(), run_edge_dispatcher(network, state, settings, token),
                          boost::asio::detached);
  }
  ~ClientNode() { token.cancel(); }
};

struct Producer {
  RuntimeExecutionContext task = RuntimeExecutionContext::standalone();
  std::optional<queries::PortSender> sender;
  std::optional<queries::PortReceiver> receiver;
  explicit Producer(std::size_t capacity) {
    EXPECT_TRUE(
        runtime::ChannelRegistry::register_channel<queries::PortRow>(task, 1, false, capacity, 1));
    sender.emplace(*runtime::ChannelRegistry::lookup_sender<queries::PortRow>(task, 1, 0));
    receiver.emplace(*runtime::ChannelRegistry::lookup_receiver<queries::PortRow>(task, 1));
  }
};

TEST(EdgesClient, RowsOfALocalChannelReachTheRemotePort) {
  EdgesNode server;
  Port port(*server.network, 500, 1, 4);
  Port counted(*server.network, 501, 0);
  // The client connects once, without retrying: it must find the acceptor listening, or its
  // edges fail before a row is sent and the port waits for ever.
  ASSERT_TRUE(server.wait_listening());
  ClientNode client;
  client.state->upsert_node(42, server.uri);
  const auto sent_before =
      runtime::EngineMetrics::cell(runtime::EngineMetric::kEdgesRowSend).load();

  constexpr int kRows = 2500;
  std::vector<std::unique_ptr<Producer>> producers;
  for (std::uint64_t segment = 0; segment < 4; ++segment) {
    producers.push_back(std::make_unique<Producer>(segment == 0 ? 1 : 10));
    client.network->begin_outgoing_edge(producers.back()->task,
                                        std::move(*producers.back()->receiver), 42, {500, segment},
                                        1, segment == 0 ? 1 : 10);
  }
  auto empty = std::make_unique<Producer>(10);
  client.network->begin_outgoing_edge(empty->task, std::move(*empty->receiver), 42, {501, 0}, 0,
                                      1000);
  std::vector<std::thread> threads;
  for (auto& p : producers) {
    threads.emplace_back([&p] {
      for (int i = 0; i < kRows; ++i) {
        queries::PortRow row = text_row("row " + std::to_string(i));
        if (!p->sender->send(std::move(row), 32)) return;
      }
      (void)p->sender->complete();
    });
  }
  threads.emplace_back([&empty] {
    for (int i = 0; i < 7; ++i) (void)empty->sender->send(queries::PortRow{}, 16);
    (void)empty->sender->complete();
  });
  auto rows = port.drain();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(rows.has_value()) << rows.error().full_message();
  EXPECT_EQ(rows->size(), 4u * kRows);
  auto none = counted.drain();
  ASSERT_TRUE(none.has_value()) << none.error().full_message();
  EXPECT_EQ(none->size(), 7u);
  EXPECT_GE(runtime::EngineMetrics::cell(runtime::EngineMetric::kEdgesRowSend).load() - sent_before,
            4u * kRows + 7);
  for (auto& p : producers) EXPECT_FALSE(p->task.check_canceled().has_value());
}

// A receiving node that answers each payload only after a pause, recording what the client sent:
// whether anything else arrived during the pause, and every payload in order.
struct PacedReceiver {
  std::mutex mu;
  std::vector<std::string> payloads;
  // One entry per pause: true when a message arrived before the readiness event was sent.
  std::vector<bool> early;
  std::promise<void> ended;
  // How long each payload waits for its readiness event.
  std::uint64_t pause_ms = 150;
  // Set when the first payload arrives.
  std::promise<void> first;
  bool first_set = false;

  // Forgets what a connection before delivered (the probe of `wait_listening` runs a script of
  // its own); the future of the next run's end.
  std::future<void> restart() {
    std::lock_guard lock(mu);
    payloads.clear();
    early.clear();
    ended = std::promise<void>();
    first = std::promise<void>();
    first_set = false;
    return ended.get_future();
  }
};

net::Task<Result<void>> serve_paced(std::shared_ptr<PacedReceiver> script, net::Connection c) {
  for (;;) {
    c.receiver().timeout = net::Timeout::seconds(20);
    Result<net::Message> m = co_await c.receive();
    if (!m) break;
    const std::string payload(m->view());
    const bool done = !payload.empty() && (static_cast<std::uint8_t>(payload[0]) & kDoneFlag) != 0;
    {
      std::lock_guard lock(script->mu);
      if (!script->first_set) script->first.set_value();
      script->first_set = true;
    }
    // Nothing else may come while this payload waits for its readiness event.
    c.receiver().timeout = net::Timeout::millis(script->pause_ms);
    Result<net::Message> extra = co_await c.receive();
    {
      std::lock_guard lock(script->mu);
      script->payloads.push_back(payload);
      script->early.push_back(extra.has_value());
    }
    if (done || extra) break;
    auto header = parse_edge_payload_header(payload);
    if (!header) break;
    const auto event = encode_ready_event(header->key);
    if (!co_await c.send(net::Message::binary(event))) break;
  }
  script->ended.set_value();
  co_return Result<void>{};
}

// The payloads a paced receiver took as one edge's: none came before its readiness event, each
// has a short header whose flags are 2, or 3 on the last, and their rows are "row 0", "row 1", ...
// in order. Each payload's row count is appended to `counts`; `next` ends as the rows seen.
void expect_paced_payloads(const PacedReceiver& script, std::vector<std::size_t>& counts,
                           int& next) {
  for (std::size_t i = 0; i < script.payloads.size(); ++i) {
    SCOPED_TRACE("payload " + std::to_string(i));
    EXPECT_FALSE(script.early[i]);
    const std::string& payload = script.payloads[i];
    ASSERT_GE(payload.size(), kShortHeaderSize);
    const bool last = i + 1 == script.payloads.size();
    EXPECT_EQ(static_cast<std::uint8_t>(payload[0]), last ? 3 : 2);
    std::vector<std::string_view> rows;
    ASSERT_TRUE(split_edge_rows(std::string_view(payload).substr(kShortHeaderSize), 1, rows));
    counts.push_back(rows.size());
    for (std::string_view row : rows) {
      EXPECT_EQ(row, row_of({"row " + std::to_string(next)}));
      ++next;
    }
  }
}

// While a payload waits for its readiness event the client sends nothing more on that edge, and
// the payload after it holds every row queued meanwhile, up to the edge's row limit, in order;
// the channel's end travels in the last payload.
TEST(EdgesClient, EachPayloadWaitsForTheReadinessOfTheOneBeforeAndCarriesTheRowsQueuedMeanwhile) {
  auto script = std::make_shared<PacedReceiver>();
  std::future<void> ended = script->ended.get_future();
  EdgesNode server(net::ConnectionHandler{
      std::string(kEdgesChannel),
      [script](net::Connection c) { return serve_paced(script, std::move(c)); }});
  // The probe connection of `wait_listening` ends its own script run; a fresh one follows.
  ASSERT_TRUE(server.wait_listening());
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  ended = script->restart();
  ClientNode client;
  client.state->upsert_node(45, server.uri);
  constexpr int kRows = 23;
  constexpr std::uint64_t kLimit = 4;
  Producer p(kLimit);
  client.network->begin_outgoing_edge(p.task, std::move(*p.receiver), 45, {800, 0}, 1, kLimit);
  std::thread t([&p] {
    for (int i = 0; i < kRows; ++i) {
      if (!p.sender->send(text_row("row " + std::to_string(i)), 32)) return;
    }
    (void)p.sender->complete();
  });
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  t.join();
  std::lock_guard lock(script->mu);
  ASSERT_GE(script->payloads.size(), 2u);
  std::vector<std::size_t> counts;
  int next = 0;
  expect_paced_payloads(*script, counts, next);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE("payload " + std::to_string(i));
    EXPECT_LE(counts[i], kLimit);
    // Past the first payload, the pause leaves time to queue a full payload's rows.
    if (i > 0 && i + 1 < counts.size()) {
      EXPECT_EQ(counts[i], kLimit);
    }
  }
  EXPECT_EQ(next, kRows);
  EXPECT_FALSE(p.task.check_canceled().has_value());
}

// A channel whose end is already queued when a payload fills up ends the edge with that payload:
// a partial result's one row and its end travel together, and a full payload never waits a
// readiness round trip only to send the end. No payload holds more than the edge's row limit,
// and the rows arrive in order.
TEST(EdgesClient, AnEndQueuedBehindAFullPayloadTravelsInIt) {
  struct Case {
    std::size_t capacity;
    std::uint64_t limit;
    int rows;
    std::vector<std::size_t> payload_rows;
  };
  const std::vector<Case> cases = {
      {1, 1, 1, {1}}, {8, 4, 8, {4, 4}}, {8, 4, 7, {4, 3}}, {12, 4, 9, {4, 4, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rows " + std::to_string(c.rows) + ", limit " + std::to_string(c.limit));
    auto script = std::make_shared<PacedReceiver>();
    script->pause_ms = 20;
    std::future<void> ended = script->ended.get_future();
    EdgesNode server(net::ConnectionHandler{
        std::string(kEdgesChannel),
        [script](net::Connection conn) { return serve_paced(script, std::move(conn)); }});
    ASSERT_TRUE(server.wait_listening());
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    ended = script->restart();
    // Every row and the end are queued before the edge begins.
    Producer p(c.capacity);
    for (int i = 0; i < c.rows; ++i) {
      ASSERT_TRUE(p.sender->send(text_row("row " + std::to_string(i)), 32));
    }
    ASSERT_TRUE(p.sender->complete());
    ClientNode client;
    client.state->upsert_node(46, server.uri);
    client.network->begin_outgoing_edge(p.task, std::move(*p.receiver), 46, {801, 0}, 1, c.limit);
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    std::lock_guard lock(script->mu);
    ASSERT_EQ(script->payloads.size(), c.payload_rows.size());
    std::vector<std::size_t> counts;
    int next = 0;
    expect_paced_payloads(*script, counts, next);
    EXPECT_EQ(counts, c.payload_rows);
    EXPECT_EQ(next, c.rows);
    EXPECT_FALSE(p.task.check_canceled().has_value());
  }
}

// A revoke that arrives while the edge's payload waits for its readiness event (its next batch
// already being collected) is refused: the revoking task fails, and the edge is not revoked.
TEST(EdgesClient, ARevokeWhileAPayloadWaitsForItsReadinessFailsTheRevokingTask) {
  auto script = std::make_shared<PacedReceiver>();
  script->pause_ms = 3000;
  std::future<void> ended = script->ended.get_future();
  EdgesNode server(net::ConnectionHandler{
      std::string(kEdgesChannel),
      [script](net::Connection c) { return serve_paced(script, std::move(c)); }});
  ASSERT_TRUE(server.wait_listening());
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  std::future<void> first;
  {
    std::lock_guard lock(script->mu);
    script->first = std::promise<void>();
    script->first_set = false;
    first = script->first.get_future();
  }
  ClientNode client;
  client.state->upsert_node(46, server.uri);
  Producer p(4);
  client.network->begin_outgoing_edge(p.task, std::move(*p.receiver), 46, {801, 0}, 1, 4);
  std::thread t([&p] {
    for (int i = 0; i < 100; ++i) {
      if (!p.sender->send(text_row("row " + std::to_string(i)), 32)) return;
    }
    (void)p.sender->complete();
  });
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  Producer revoked(1);
  client.network->revoke_outgoing_edge(p.task, std::move(*revoked.sender), 46, {801, 0});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!p.task->failure() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(p.task->failure().has_value());
  EXPECT_NE(p.task->failure()->full_message().find("attempt to revoke an active edge"),
            std::string::npos)
      << p.task->failure()->full_message();
  t.join();
}

TEST(EdgesClient, AnEdgeToAnUnknownNodeFailsItsTask) {
  ClientNode client;
  Producer p(10);
  client.network->begin_outgoing_edge(p.task, std::move(*p.receiver), 43, {600, 0}, 1, 10);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!p.task->failure() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(p.task->failure().has_value());
  EXPECT_NE(p.task->failure()->full_message().find(
                "a network failure caused active work to be canceled: the node running the output "
                "vertex has disappeared"),
            std::string::npos)
      << p.task->failure()->full_message();
}

TEST(EdgesClient, AServerThatGoesAwayFailsTheEdgesOnItsConnection) {
  auto server = std::make_unique<EdgesNode>();
  Port port(*server->network, 700, 1);
  ASSERT_TRUE(server->wait_listening());
  ClientNode client;
  client.state->upsert_node(44, server->uri);
  Producer p(1);
  client.network->begin_outgoing_edge(p.task, std::move(*p.receiver), 44, {700, 0}, 1, 1);
  // Rows flow until the consumer stops taking them; then the server node goes away.
  std::thread t([&] {
    for (int i = 0; i < 100000; ++i) {
      queries::PortRow row = text_row("x");
      if (!p.sender->send(std::move(row), 32)) return;
    }
  });
  std::this_thread::sleep_for(300ms);
  // The consumer is gone with its node: its task ends, then the node's network.
  (void)port.task.fail(Error::generic("the consumer's node stopped"));
  server.reset();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!p.task->failure() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(p.task->failure().has_value());
  // The edge fails with the connection's failure, or with the failed send of its payload when
  // that is what found the connection gone.
  const std::string message = p.task->failure()->full_message();
  EXPECT_TRUE(message.find("a network failure caused active work to be canceled") !=
                  std::string::npos ||
              message.find("websocket") != std::string::npos)
      << message;
  t.join();
}

}  // namespace
}  // namespace oskel::cluster::edges
