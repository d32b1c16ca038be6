// The receiving end of the "edges" channel over a loopback connection: rows of a payload reach
// the registered port channel and each accepted payload is answered with its readiness event; a
// done payload completes the edge; malformed, truncated and unmatched payloads end the
// connection (failing the edges on it) or fail only their edge, and the server goes on serving
// new connections.

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

// Mutated payloads from an authenticated peer, one edge each, checked against what the payload
// functions make of the same bytes: a header that does not parse, a text message or an edge that
// never registers ends the connection (failing only the edges ready on it); a body that does not
// decode fails its edge after the rows before the bad one arrived, and the connection goes on; a
// good payload delivers its rows and is answered with its readiness unless it was the last.
// After each, a payload for another port is served, on the same connection when it lived, else
// on a fresh one. OSKEL_EDGE_MUTATIONS raises the number of payloads for a long local run.
class EdgeMutations {
 public:
  explicit EdgeMutations(std::uint64_t seed) : g_(seed) {}

  std::size_t pick(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(g_);
  }
  u128 port_id() { return (u128{g_()} << 64) | g_(); }

  // A valid body of `rows` rows for a port of `columns` columns.
  std::string body(std::uint64_t columns, std::size_t rows) {
    if (columns == 0) return encode_empty_rows_payload({1, 0}, false, rows).substr(17);
    static const std::vector<std::string> kTexts = {
        "\"ab\"",
        "\"a \\\"quoted\\\" text with a tab\\t\"",
        "\"caf\xC3\xA9\"",
        "12",
        "-1.5",
        "340282366920938463463374607431768211455",
        "true",
        "null",
        "[1,\"x\",[true]]",
        "{\"b\":1,\"a\":\"two\"}",
        "\"a plain text that is longer than two blocks of sixteen\""};
    std::string out;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::uint64_t c = 0; c < columns; ++c) {
        if (pick(5) == 0) {
          out += '\x01';
          continue;
        }
        const std::string& text = kTexts[pick(kTexts.size())];
        out += '\x03';
        for (int i = 0; i < 4; ++i) out += static_cast<char>((text.size() >> (8 * i)) & 0xFF);
        out += text;
      }
    }
    return out;
  }

  // The payload damaged in one of several ways; `text` set when it is to go as a text message.
  std::string mutate(std::string payload, const EdgeKey& key, bool& text) {
    text = false;
    const std::size_t header = edge_header_size(key.segment);
    auto at = [&](std::size_t from) { return from + pick(payload.size() + 1 - from); };
    // Mostly damage the body: a payload that ends its connection costs a new handshake.
    static constexpr int kWays[] = {0, 1, 1, 2, 2, 2, 3, 4, 5, 5, 6, 6, 6, 7, 8, 9};
    switch (kWays[pick(std::size(kWays))]) {
      case 0: break;
      case 1:
        for (std::size_t n = 1 + pick(3); n > 0 && !payload.empty(); --n) {
          payload[pick(payload.size())] = static_cast<char>(pick(256));
        }
        break;
      case 2:
        if (payload.size() > header) {
          payload[header + pick(payload.size() - header)] = static_cast<char>(pick(12));
        }
        break;
      case 3: payload[0] = static_cast<char>(pick(4) == 0 ? pick(256) : pick(4)); break;
      case 4: payload.resize(at(0)); break;
      case 5: {
        std::string noise;
        for (std::size_t n = 1 + pick(8); n > 0; --n) noise += static_cast<char>(pick(256));
        payload.insert(at(0), noise);
        break;
      }
      case 6: {  // a JSON column's length off by one, or huge
        const std::size_t i = payload.find('\x03', header);
        if (i == std::string::npos || i + 5 > payload.size()) break;
        static constexpr std::uint32_t kLengths[] = {0, 1, 0x7FFF'FFFF, 0xFFFF'FFFF};
        std::uint32_t len = 0;
        for (int b = 0; b < 4; ++b) {
          len |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(payload[i + 1 + b]))
                 << (8 * b);
        }
        const std::uint32_t next = pick(2) ? kLengths[pick(4)] : len + (pick(2) ? 1 : -1);
        for (int b = 0; b < 4; ++b)
          payload[i + 1 + b] = static_cast<char>((next >> (8 * b)) & 0xFF);
        break;
      }
      case 7: {  // what the other direction carries: a readiness event, of its size or another
        const auto event = encode_ready_event(key);
        payload.assign(event.begin(), event.end());
        payload.resize(22 + pick(5), '\0');
        break;
      }
      case 8: payload.resize(pick(kLongHeaderSize + 6)); break;
      default:
        text = true;
        payload = pick(2) ? std::string("{}") : std::string(payload.size() % 40, 'x');
        break;
    }
    return payload;
  }

 private:
  std::mt19937_64 g_;
};

// What the payload functions make of `payload` for an edge `key` of `columns` columns.
struct ExpectedOutcome {
  bool ends_connection = false;
  bool edge_fails = false;
  bool ready = false;
  bool done = false;
  std::size_t rows = 0;
};

// `segments` are the port's registered segments.
ExpectedOutcome expected_outcome(std::string_view payload, bool text, u128 port,
                                 std::uint64_t segments, std::uint64_t columns) {
  ExpectedOutcome e;
  auto header = parse_edge_payload_header(payload);
  if (text || !header || header->key.port_id != port || header->key.segment >= segments) {
    e.ends_connection = true;
    return e;
  }
  const std::string_view body = payload.substr(header->size);
  if (columns == 0) {
    auto count = read_empty_rows_count(body);
    e.edge_fails = !count.has_value();
    e.rows = count ? *count : 0;
  } else {
    std::vector<std::vector<value::Value>> rows;
    e.edge_fails = !decode_edge_rows(body, columns, rows).has_value();
    e.rows = rows.size();
  }
  // The port's channel ends with the last of its segments.
  e.done = header->done && !e.edge_fails && segments == 1;
  e.ready = !header->done && !e.edge_fails;
  return e;
}

net::Task<Result<void>> send_message(net::Connection& c, net::Message m) {
  co_return co_await c.send(std::move(m));
}

bool eventually_failed(const Port& port) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!port.task->failure()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct MutationCounts {
  std::size_t ended = 0;
  std::size_t failed_edges = 0;
  std::size_t delivered = 0;
};

std::size_t edge_mutation_rounds(std::size_t usual) {
  if (const char* env = std::getenv("OSKEL_EDGE_MUTATIONS")) {
    return std::strtoull(env, nullptr, 10);
  }
  return usual;
}

// `rounds` mutated payloads from one peer of `node`, each on its own ports.
void mutated_payload_rounds(EdgesNode& node, std::uint64_t seed, std::size_t rounds,
                            MutationCounts& counts) {
  EdgeMutations m(seed);
  std::size_t& ended = counts.ended;
  std::size_t& failed_edges = counts.failed_edges;
  std::size_t& delivered = counts.delivered;
  // One connection serves round after round until a payload ends it.
  std::optional<net::Connection> c;
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t columns = m.pick(4);
    const EdgeKey key{m.port_id(), m.pick(2)};
    const std::uint64_t segments = key.segment + 1;
    Port port(*node.network, key.port_id, columns, static_cast<std::uint32_t>(segments));
    Port other(*node.network, m.port_id(), 1);
    if (!c) {
      auto opened = node.connect();
      ASSERT_TRUE(opened.has_value()) << opened.error().full_message();
      c.emplace(std::move(*opened));
    }
    // Half the edges are first made ready on the connection by an empty payload.
    const bool made_ready = m.pick(2) == 0;
    if (made_ready) {
      auto ready =
          run(node.rt, send_and_receive(*c, columns == 0 ? encode_empty_rows_payload(key, false, 0)
                                                         : encode_edge_payload(key, false, {})));
      ASSERT_TRUE(ready.has_value()) << ready.error().full_message();
      ASSERT_EQ(*parse_ready_event(ready->bytes()), key);
    }
    std::string payload;
    append_edge_header(payload, key, m.pick(3) == 0);
    payload += m.body(columns, m.pick(30));
    bool text = false;
    const std::string sent = m.mutate(std::move(payload), key, text);
    const ExpectedOutcome want = expected_outcome(sent, text, key.port_id, segments, columns);
    // A claimed count beyond what a round drains is only sent when the edge is let go of after.
    const bool huge = want.rows > 3000;

    // The mutated payload, then one for the other port; the answers until both readiness events
    // came (the mutated payload's only when it is due) or the connection ended.
    net::Message first = text ? net::Message::text(sent) : net::Message::binary(sent);
    (void)run(node.rt, send_message(*c, std::move(first)));
    (void)run(node.rt, send_only(*c, encode_edge_payload({other.id, 0}, false, {})));
    bool port_ready = false, other_ready = false, connection_ended = false;
    std::size_t rows = 0;
    bool port_ended = false;
    std::optional<std::future<Result<net::Message>>> answer;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A connection that is to end is waited for: its payload waits for a registration first.
    while (!connection_ended &&
           !(!want.ends_connection && other_ready && (port_ready || !want.ready || huge))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no end of the exchange";
      if (!answer) {
        answer.emplace(
            boost::asio::co_spawn(node.rt.strand(), receive_only(*c), boost::asio::use_future));
      }
      // Rows are taken while waiting: a payload of more rows than the channel holds is answered
      // once they all found room.
      while (!port_ended && rows < 3000) {
        auto next = port.receiver->try_poll_next();
        if (!next || next->is_pending()) break;
        if (!next->value()) {
          port_ended = true;
          break;
        }
        ++rows;
      }
      if (answer->wait_for(2ms) != std::future_status::ready) continue;
      Result<net::Message> message = answer->get();
      answer.reset();
      if (!message) {
        connection_ended = true;
        break;
      }
      auto event = parse_ready_event(message->bytes());
      ASSERT_TRUE(event.has_value());
      if (event->port_id == key.port_id) {
        EXPECT_FALSE(port_ready) << "two readiness events for one payload";
        port_ready = true;
      } else {
        ASSERT_EQ(*event, (EdgeKey{other.id, 0}));
        other_ready = true;
      }
    }
    if (huge) port.receiver.reset();
    EXPECT_EQ(connection_ended, want.ends_connection) << "payload of " << sent.size() << " bytes";
    if (want.ends_connection) {
      ++ended;
      EXPECT_FALSE(port_ready);
      // Only an edge that was ready on the ended connection fails with it.
      if (made_ready) {
        EXPECT_TRUE(eventually_failed(port));
      } else {
        EXPECT_FALSE(port.task->failure().has_value()) << port.task->failure()->full_message();
      }
    } else if (!huge) {
      EXPECT_EQ(port_ready, want.ready);
      EXPECT_TRUE(other_ready);
      // The rows arrive (those before a bad row too), then the edge fails, completes or waits.
      while (rows < want.rows) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << rows << " of " << want.rows;
        auto next = port.receiver->try_poll_next();
        ASSERT_TRUE(next.has_value()) << next.error().full_message();
        if (next->is_pending()) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        ASSERT_TRUE(next->value().has_value());
        ++rows;
      }
      EXPECT_EQ(rows, want.rows);
      if (want.edge_fails) {
        ++failed_edges;
        EXPECT_TRUE(eventually_failed(port));
      } else {
        ++delivered;
        EXPECT_FALSE(port.task->failure().has_value());
        if (want.done) {
          auto end = port.receiver->poll_next();
          ASSERT_TRUE(end.has_value()) << end.error().full_message();
          EXPECT_FALSE(end->has_value());
        }
      }
    }
    // A port of its own is served on a fresh connection when this one ended (the other port's
    // edge may have been ready on it), else the other port on this one.
    std::optional<Port> fresh_port;
    Port* served = &other;
    if (connection_ended) {
      fresh_port.emplace(*node.network, m.port_id(), 1);
      served = &*fresh_port;
      c.reset();
      auto opened = node.connect();
      ASSERT_TRUE(opened.has_value()) << opened.error().full_message();
      c.emplace(std::move(*opened));
    }
    ASSERT_TRUE(run(node.rt, send_only(*c, encode_edge_payload({served->id, 0}, true,
                                                               std::vector{row_of({"z"})}))));
    auto rows_of_other = served->drain();
    ASSERT_TRUE(rows_of_other.has_value()) << rows_of_other.error().full_message();
    EXPECT_EQ(rows_of_other->size(), 1u);
    if (::testing::Test::HasFailure()) return;
  }
}

void expect_every_outcome(const MutationCounts& counts, std::size_t rounds) {
  std::printf(
      "[ edges ] %zu payloads: %zu ended their connection, %zu failed their edge, %zu "
      "delivered\n",
      rounds, counts.ended, counts.failed_edges, counts.delivered);
  EXPECT_GT(counts.ended, rounds / 10);
  EXPECT_GT(counts.failed_edges, rounds / 20);
  EXPECT_GT(counts.delivered, rounds / 10);
}

TEST(EdgesServer, MutatedPayloadsFailTheirEdgeOrConnectionAndTheNodeGoesOnServing) {
  EdgesNode node(EdgesServerOptions{50ms});
  const std::size_t rounds = edge_mutation_rounds(100);
  MutationCounts counts;
  mutated_payload_rounds(node, 61, rounds, counts);
  expect_every_outcome(counts, rounds);
}

// Several such peers at once, on connections of their own: each one's payloads decide only the
// fate of its own edges and connection.
TEST(EdgesServer, MutatedPayloadsOfSeveralPeersAtOnceDecideOnlyTheirOwnEdges) {
  EdgesNode node(EdgesServerOptions{50ms});
  const std::size_t rounds = edge_mutation_rounds(120) / 3;
  MutationCounts counts[3];
  std::vector<std::thread> peers;
  for (std::size_t i = 0; i < 3; ++i) {
    peers.emplace_back([&, i] { mutated_payload_rounds(node, 70 + i, rounds, counts[i]); });
  }
  for (std::thread& t : peers) t.join();
  MutationCounts all;
  for (const MutationCounts& c : counts) {
    all.ended += c.ended;
    all.failed_edges += c.failed_edges;
    all.delivered += c.delivered;
  }
  expect_every_outcome(all, 3 * rounds);
}

// A peer that sends payloads for an edge another connection serves (ready there, or being
// delivered there) ends only its own connection; the edge goes on over the connection it is on.
TEST(EdgesServer, PayloadsForAnotherConnectionsEdgeEndOnlyTheirOwnConnection) {
  EdgesNode node(EdgesServerOptions{50ms});
  Port port(*node.network, 120, 1);
  auto owner = node.connect();
  ASSERT_TRUE(owner.has_value()) << owner.error().full_message();
  ASSERT_TRUE(run(node.rt, send_and_receive(*owner, encode_edge_payload({120, 0}, false, {}))));
  for (const bool done : {false, true}) {
    Port own(*node.network, 121, 1);
    auto intruder = node.connect();
    ASSERT_TRUE(intruder.has_value()) << intruder.error().full_message();
    ASSERT_TRUE(
        run(node.rt, send_and_receive(*intruder, encode_edge_payload({121, 0}, false, {}))));
    auto ended = run(
        node.rt, send_and_receive(*intruder,
                                  encode_edge_payload({120, 0}, done, std::vector{row_of({"x"})})));
    EXPECT_FALSE(ended.has_value());
    EXPECT_TRUE(eventually_failed(own));
    EXPECT_FALSE(port.task->failure().has_value()) << port.task->failure()->full_message();
  }
  // Fifteen rows wait for room in a channel of ten while the intruder sends for their edge.
  const std::vector<std::string> rows(15, row_of({"a"}));
  ASSERT_TRUE(run(node.rt, send_only(*owner, encode_edge_payload({120, 0}, false, rows))));
  std::this_thread::sleep_for(20ms);
  {
    auto intruder = node.connect();
    ASSERT_TRUE(intruder.has_value()) << intruder.error().full_message();
    EXPECT_FALSE(
        run(node.rt, send_and_receive(*intruder, encode_edge_payload({120, 0}, false, {}))));
  }
  for (int i = 0; i < 15; ++i) {
    auto next = port.receiver->poll_next();
    ASSERT_TRUE(next.has_value() && next->has_value()) << "row " << i;
  }
  auto ready = run(node.rt, receive_only(*owner));
  ASSERT_TRUE(ready.has_value()) << ready.error().full_message();
  EXPECT_EQ(*parse_ready_event(ready->bytes()), (EdgeKey{120, 0}));
  ASSERT_TRUE(run(
      node.rt, send_only(*owner, encode_edge_payload({120, 0}, true, std::vector{row_of({"b"})}))));
  auto rest = port.drain();
  ASSERT_TRUE(rest.has_value()) << rest.error().full_message();
  EXPECT_EQ(rest->size(), 1u);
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
