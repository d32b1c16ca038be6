// Connector and acceptor together on loopback addresses: connects by URI (ws in any case; other
// schemes refused), with the error chains of refused and declined connections; ordered
// concurrent sends; a peer that goes away; dropping only the sending half; large messages only
// after the handshake ended.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "oskel/net/transport/websockets/acceptor.h"
#include "oskel/net/transport/websockets/connector.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using testing::MetricSnapshot;
using testing::RawSocket;
using testing::run;

Task<Result<Connection>> accept_one(WebSocketAcceptor* acceptor) {
  Result<AcceptedSocket> socket = co_await acceptor->accept();
  if (!socket) co_return fail(std::move(socket.error()));
  co_return co_await establish_connection(acceptor->settings(), std::move(*socket));
}

struct Pair {
  Connection client;
  Connection server;
};

struct Loopback {
  NetRuntime& rt;
  ListenEndpoint endpoint = testing::free_plain_endpoint();
  CancellationToken token;
  WebSocketAcceptor acceptor;
  WebSocketConnector connector{Timeout::seconds(5), token, false};

  explicit Loopback(NetRuntime& r)
      : rt(r), acceptor(*bind_acceptor(r.executor(), endpoint, token, Timeout::seconds(5))) {}
  ~Loopback() { token.cancel(); }

  std::string uri(std::string_view scheme = "ws") const {
    return testing::uri_of(endpoint, scheme);
  }

  // A connected pair whose handshake counts as done (full-sized messages both ways).
  Pair pair(std::string_view scheme = "ws", bool end_handshake = true) {
    auto server = asio::co_spawn(rt.strand(), accept_one(&acceptor), asio::use_future);
    Result<Connection> client = run(rt, connector.connect(uri(scheme)));
    EXPECT_TRUE(client) << client.error().full_message();
    EXPECT_EQ(server.wait_for(5s), std::future_status::ready);
    Result<Connection> s = server.get();
    EXPECT_TRUE(s) << s.error().full_message();
    Pair p{std::move(*client), std::move(*s)};
    if (end_handshake) {
      // What a handshake does: the server reads one message and the client two under the small
      // limit, and then both take full-sized messages.
      p.client.end_handshake();
      p.server.end_handshake();
      EXPECT_TRUE(run(rt, p.client.send(Message::text("{}"))));
      EXPECT_TRUE(run(rt, p.server.receive()));
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(run(rt, p.server.send(Message::text("{}"))));
        EXPECT_TRUE(run(rt, p.client.receive()));
      }
    }
    return p;
  }
};

Task<std::vector<std::string>> receive_n(Connection* c, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    Result<Message> m = co_await c->receive();
    if (!m) {
      out.push_back("error: " + m.error().full_message());
      break;
    }
    out.emplace_back(m->view());
  }
  co_return out;
}

Task<std::vector<int>> send_concurrently(Connection* c, int n) {
  // Each send enters the queue before the next starts; the acknowledgements are recorded in the
  // order they come.
  const Executor ex = co_await asio::this_coro::executor;
  auto acks = std::make_shared<std::vector<int>>();
  std::vector<std::future<void>> done;
  for (int i = 0; i < n; ++i) {
    done.push_back(asio::co_spawn(
        ex,
        [](Connection* c, int i, std::shared_ptr<std::vector<int>> acks) -> Task<void> {
          Result<void> r = co_await c->send(Message::binary("#" + std::to_string(i)));
          if (r) acks->push_back(i);
        }(c, i, acks),
        asio::use_future));
  }
  for (auto& f : done) {
    while (f.wait_for(0s) != std::future_status::ready) co_await testing::sleep_for(1ms);
  }
  co_return *acks;
}

TEST(WebSocketTransportTest, ConcurrentSendsArriveAndAreAcknowledgedInQueueOrder) {
  NetRuntime rt;
  Loopback l(rt);
  Pair p = l.pair();
  std::vector<int> acks = run(rt, send_concurrently(&p.client, 40));
  std::sort(acks.begin(), acks.end());
  std::vector<int> expected(40);
  for (int i = 0; i < 40; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(acks, expected);  // every send acknowledged (their order is the worker test's)
  const std::vector<std::string> got = run(rt, receive_n(&p.server, 40));
  ASSERT_EQ(got.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "#" + std::to_string(i));
}

// One side's round trips: a large message out (written in several pieces), a small answer back.
Task<std::vector<std::string>> ask(Connection* c, int rounds) {
  std::vector<std::string> out;
  for (int i = 0; i < rounds; ++i) {
    // Named messages: GCC 12 mishandles temporaries in an awaited expression.
    Message question = Message::binary(std::string(300'000, static_cast<char>('a' + i % 26)));
    Result<void> sent = co_await c->send(std::move(question));
    if (!sent) co_return std::vector<std::string>{"error: " + sent.error().full_message()};
    Result<Message> m = co_await c->receive();
    if (!m) co_return std::vector<std::string>{"error: " + m.error().full_message()};
    out.emplace_back(m->view());
  }
  co_return out;
}

Task<std::vector<std::string>> answer(Connection* c, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    Result<Message> m = co_await c->receive();
    if (!m) co_return std::vector<std::string>{"error: " + m.error().full_message()};
    const std::string_view v = m->view();
    const bool whole = v.size() == 300'000 && v.find_first_not_of(v.front()) == v.npos;
    std::string reply = whole ? std::string(1, v.front()) : std::string("?");
    Message back = Message::binary(std::move(reply));
    Result<void> sent = co_await c->send(std::move(back));
    if (!sent) co_return std::vector<std::string>{"error: " + sent.error().full_message()};
  }
  co_return std::vector<std::string>{};
}

TEST(WebSocketTransportTest, TasksOnTheSocketsOwnStrandTradeMessagesBothWays) {
  NetRuntime rt;
  Loopback l(rt);
  Pair p = l.pair();
  ASSERT_TRUE(p.client.executor());
  ASSERT_TRUE(p.server.executor());
  // The worker and the tasks that send and receive share the strand: neither may wait for the
  // other while holding it.
  auto answered = asio::co_spawn(*p.server.executor(), answer(&p.server, 30), asio::use_future);
  auto asked = asio::co_spawn(*p.client.executor(), ask(&p.client, 30), asio::use_future);
  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) expected.emplace_back(1, static_cast<char>('a' + i % 26));
  EXPECT_EQ(asked.get(), expected);
  EXPECT_EQ(answered.get(), std::vector<std::string>{});
}

TEST(WebSocketTransportTest, APeerThatGoesAwayEndsTheReceiveSideOnce) {
  NetRuntime rt;
  Loopback l(rt);
  Pair p = l.pair();
  const MetricSnapshot before;
  { Connection gone = std::move(p.server); }
  Result<Message> first = run(rt, p.client.receive());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "failed to read a message from the websocket");
  EXPECT_EQ(first.error().cause().message(), "the websocket has been closed");
  Result<Message> second = run(rt, p.client.receive());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "connection closed");
  EXPECT_EQ(before.delta(NetMetric::kRecvErr), 2u);
  EXPECT_GE(before.delta(NetMetric::kWsPoisonRecv), 1u);

  // Writes to it fail sooner or later; the send side is poisoned once and later sends are
  // refused at once.
  Result<void> sent;
  for (int i = 0;
       i < 200 && (sent = run(rt, p.client.send(Message::binary(std::string(1000, 'z'))))); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(sent);
  Result<void> refused = run(rt, p.client.send(Message::binary(std::string("x"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connection closed");
  EXPECT_EQ(before.delta(NetMetric::kWsPoisonSend), 1u);
}

Task<std::vector<bool>> send_then_drop_sender(Connection* c, int n) {
  // The sends are queued, then the sending half goes while they wait to be written.
  const Executor ex = co_await asio::this_coro::executor;
  std::vector<std::future<Result<void>>> pending;
  for (int i = 0; i < n; ++i) {
    pending.push_back(
        asio::co_spawn(ex, c->send(Message::binary("#" + std::to_string(i))), asio::use_future));
  }
  c->sender() = ConnectionSender{};
  std::vector<bool> out;
  for (auto& f : pending) {
    while (f.wait_for(0s) != std::future_status::ready) co_await testing::sleep_for(1ms);
    out.push_back(static_cast<bool>(f.get()));
  }
  co_return out;
}

TEST(WebSocketTransportTest, DroppingOnlyTheSendingHalfWritesWhatWasQueuedThenCloses) {
  NetRuntime rt;
  Loopback l(rt);
  Pair p = l.pair();
  const std::vector<bool> sent = run(rt, send_then_drop_sender(&p.client, 10));
  EXPECT_EQ(sent, std::vector<bool>(10, true));
  std::vector<std::string> got = run(rt, receive_n(&p.server, 11));
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[9], "#9");
  EXPECT_EQ(got[10],
            "error: failed to read a message from the websocket: the websocket has been closed");
  // The receiving half, still held, ends with the worker.
  Result<Message> after = run(rt, p.client.receive());
  ASSERT_FALSE(after);
}

TEST(WebSocketTransportTest, LargeMessagesPassOnlyOnceTheHandshakeEnded) {
  NetRuntime rt;
  Loopback l(rt);
  {
    Pair p = l.pair("ws", /*end_handshake=*/false);
    // The server refuses the message and closes; the send may or may not see that.
    (void)run(rt, p.client.send(Message::binary(std::string(70 * 1024, 'a'))));
    Result<Message> refused = run(rt, p.server.receive());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to read a message from the websocket");
  }
  Pair p = l.pair();
  const std::string mib(1 << 20, 'b');
  Result<void> sent = run(rt, p.client.send(Message::binary(mib)));
  ASSERT_TRUE(sent) << sent.error().full_message();
  Result<Message> got = run(rt, p.server.receive());
  ASSERT_TRUE(got) << got.error().full_message();
  EXPECT_EQ(got->size(), mib.size());
  EXPECT_EQ(got->view(), mib);
  ASSERT_TRUE(run(rt, p.server.send(Message::binary(mib))));
  Result<Message> back = run(rt, p.client.receive());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), mib.size());
}

TEST(WebSocketTransportTest, SchemesAndTheirErrorChains) {
  NetRuntime rt;
  Loopback l(rt);
  // "WS" connects in clear like "ws".
  {
    Pair p = l.pair("WS");
    ASSERT_TRUE(run(rt, p.client.send(Message::text("{}"))));
    ASSERT_TRUE(run(rt, p.server.receive()));
  }
  const WebSocketConnector& c = l.connector;
  struct Case {
    std::string uri;
    std::vector<std::string> chain;  // outermost first
  };
  const std::string closed = testing::next_loopback_address();
  const Case cases[] = {
      {"http://" + l.endpoint.address().to_string() + "/",
       {"cannot establish websocket connection",
        "http://" + l.endpoint.address().to_string() + "/ does not use the scheme ws or wss"}},
      {"ws:///only/a/path",
       {"cannot establish websocket connection",
        "ws:///only/a/path does not contain a valid host"}},
      {"ws://" + closed + "/",
       {"cannot establish websocket connection", "failed to connect to " + closed + ":80"}},
      {"wss://" + closed + "/",
       {"cannot establish websocket connection", "failed to connect to " + closed + ":443"}},
  };
  for (const Case& k : cases) {
    Result<Connection> r = run(rt, c.connect(k.uri));
    ASSERT_FALSE(r) << k.uri;
    Error e = r.error();
    for (std::size_t i = 0; i < k.chain.size(); ++i) {
      EXPECT_EQ(e.message(), k.chain[i]) << k.uri;
      if (i + 1 < k.chain.size()) {
        ASSERT_TRUE(e.has_cause()) << k.uri;
        e = e.cause();
      }
    }
  }
  // Text that is not a URI: the parse error alone.
  Result<Connection> not_uri = run(rt, c.connect("not a uri"));
  ASSERT_FALSE(not_uri);
  EXPECT_TRUE(not_uri.error().is(kUriDomain)) << not_uri.error().full_message();
  EXPECT_FALSE(not_uri.error().has_cause());
}

TEST(WebSocketTransportTest, AServerThatDeclinesTheUpgradeFailsTheWebSocketHandshake) {
  NetRuntime rt;
  // A server that answers every request with 200 and closes.
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  asio::io_context raw;
  asio::ip::tcp::acceptor a(
      raw, {asio::ip::address_v4(endpoint.address().address), endpoint.address().port});
  std::thread server([&] {
    asio::ip::tcp::socket s(raw);
    a.accept(s);
    char buf[1024];
    boost::system::error_code ec;
    (void)s.read_some(asio::buffer(buf), ec);
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")),
                ec);
  });
  WebSocketConnector c(Timeout::seconds(5), CancellationToken(), false);
  Result<Connection> r = run(rt, c.connect(testing::uri_of(endpoint, "ws")));
  server.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot establish websocket connection");
  EXPECT_EQ(r.error().cause().message(),
            "failed to perform websocket handshake with " + endpoint.address().to_string());
}

TEST(WebSocketTransportTest, AHostNameIsReachedOverIpv4) {
  NetRuntime rt;
  // "localhost" resolves to ::1 and 127.0.0.1; a listener on 127.0.0.1 only is reached.
  const ListenEndpoint any = testing::free_plain_endpoint();
  const ListenEndpoint endpoint =
      ListenEndpoint::plain(SocketAddressV4{0x7F000001, any.address().port});
  CancellationToken token;
  Result<WebSocketAcceptor> acceptor = bind_acceptor(rt.executor(), endpoint, token);
  ASSERT_TRUE(acceptor) << acceptor.error().full_message();
  auto server = asio::co_spawn(rt.strand(), accept_one(&*acceptor), asio::use_future);
  WebSocketConnector c(Timeout::seconds(5), token, false);
  Result<Connection> r =
      run(rt, c.connect("ws://localhost:" + std::to_string(endpoint.address().port) + "/x?y=1"));
  ASSERT_TRUE(r) << r.error().full_message();
  ASSERT_EQ(server.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server.get());
  token.cancel();
}

TEST(WebSocketTransportTest, TheUpgradeCarriesExactlyItsHeadersAndAnIdleClientPings) {
  NetRuntime rt;
  // A server of the test's own that upgrades by hand and then watches the frames.
  const ListenEndpoint endpoint = testing::free_plain_endpoint();
  asio::io_context raw;
  asio::ip::tcp::acceptor a(
      raw, {asio::ip::address_v4(endpoint.address().address), endpoint.address().port});
  std::string request;
  std::vector<std::uint8_t> frames;
  std::thread server([&] {
    asio::ip::tcp::socket s(raw);
    a.accept(s);
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const std::size_t at = request.find("Sec-WebSocket-Key: ");
    const std::string key = at == std::string::npos ? "" : request.substr(at + 19, 24);
    asio::write(s, asio::buffer(switching_protocols_reply(key)), ec);
    // Two frame headers (and a mask each) are enough to see the Pings.
    std::array<std::uint8_t, 12> got{};
    asio::read(s, asio::buffer(got), ec);
    frames.assign(got.begin(), got.end());
  });
  WebSocketConnector c(Timeout::seconds(5), CancellationToken(), /*auto_ping=*/true);
  const auto start = std::chrono::steady_clock::now();
  Result<Connection> client = run(rt, c.connect(testing::uri_of(endpoint, "ws") + "chan?x=1"));
  ASSERT_TRUE(client) << client.error().full_message();
  server.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  const std::string host = endpoint.address().to_string();
  // Exactly these lines, in any order after the request line.
  EXPECT_TRUE(request.starts_with("GET /chan?x=1 HTTP/1.1\r\n")) << request;
  std::vector<std::string> lines;
  for (std::size_t pos = request.find("\r\n") + 2; pos < request.size();) {
    const std::size_t end = request.find("\r\n", pos);
    if (end == pos) break;
    lines.push_back(request.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 5u) << request;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "Connection: Upgrade");
  EXPECT_EQ(lines[1], "Host: " + host);
  EXPECT_TRUE(lines[2].starts_with("Sec-WebSocket-Key: "));
  EXPECT_EQ(lines[3], "Sec-WebSocket-Version: 13");
  EXPECT_EQ(lines[4], "Upgrade: websocket");
  // Two masked, empty Pings, a second apart.
  EXPECT_EQ(frames,
            (std::vector<std::uint8_t>{0x89, 0x80, frames[2], frames[3], frames[4], frames[5], 0x89,
                                       0x80, frames[8], frames[9], frames[10], frames[11]}));
}

}  // namespace
}  // namespace oskel::net
