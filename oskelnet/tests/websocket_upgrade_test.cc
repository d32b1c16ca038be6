// The WebSocket upgrade on the accepting side, on the wire: the RFC 6455 accept value, the exact
// 101 reply, exactly "HTTP/1.1 400 Bad Request\r\n\r\n" for anything that is not an opening
// request, nothing for a peer that closes before its first byte, and Pings answered by the
// worker without being delivered.

#include <gtest/gtest.h>

#include "oskel/net/transport/websockets/acceptor.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;
using testing::run;

// Runs the two accepting stages in turn: take a socket, then shake hands on it. An accept error is
// returned unchanged, so the "failed to establish websockets" message that tests look for comes
// from the second stage. The acceptor is held by raw pointer and must outlive the coroutine.
Task<Result<Connection>> accept_one(WebSocketAcceptor* acceptor) {
  Result<AcceptedSocket> socket = co_await acceptor->accept();
  if (!socket) co_return fail(std::move(socket.error()));
  co_return co_await establish_connection(acceptor->settings(), std::move(*socket));
}

// Member order matters: members are initialised as declared, and the acceptor's initialiser reads
// both the endpoint and the token.
struct Listener {
  NetRuntime& rt;
  ListenEndpoint endpoint = testing::free_plain_endpoint();
  CancellationToken token;
  WebSocketAcceptor acceptor;

  explicit Listener(NetRuntime& r)
      : rt(r), acceptor(*bind_acceptor(r.executor(), endpoint, token, Timeout::seconds(5))) {}
  // The destructor body runs before members are destroyed, so the token is cancelled while the
  // acceptor still exists.
  ~Listener() { token.cancel(); }
  // Returns at once with a future, leaving the test thread free to play the client. One call takes
  // one connection.
  std::future<Result<Connection>> accept() {
    return asio::co_spawn(rt.strand(), accept_one(&acceptor), asio::use_future);
  }
};

// The accept value is derived from this key, so changing it means changing the expected replies
// too.
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(WebSocketUpgradeTest, TheAcceptValueFollowsRfc6455) {
  EXPECT_EQ(websocket_accept_value(kSampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // 24 characters of status line plus two CRLF pairs make 28.
  EXPECT_EQ(kBadRequestReply.size(), 28u);
}

TEST(WebSocketUpgradeTest, AValidRequestGetsExactlyTheSwitchingProtocolsReply) {
  NetRuntime rt;
  Listener l(rt);
  auto accepted = l.accept();
  auto client = RawSocket::connect(l.endpoint.address());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write(testing::opening_request(kSampleKey)));
  const std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // The connection stays open after the upgrade, so the read is bounded by the expected length,
  // not by a close.
  EXPECT_EQ(client->read(expected.size()), expected);
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  Result<Connection> c = accepted.get();
  ASSERT_TRUE(c) << c.error().full_message();

  // A Ping is answered with a Pong and never delivered.
  ASSERT_TRUE(client->write(testing::client_frame(0x89, "")));
  auto pong = testing::read_server_frame(*client);
  ASSERT_TRUE(pong);
  // The first byte is the FIN bit 0x80 plus the opcode: Ping 0x9 gives 0x89, Pong 0xA gives 0x8A.
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->second, "");
  // This receive is meant to run out, so a short limit keeps the test quick.
  c->receiver().timeout = Timeout::millis(100);
  Result<Message> nothing = run(rt, c->receive());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "receiving from a connection timed out");

  // A text message from the peer is delivered as text.
  ASSERT_TRUE(client->write(testing::client_frame(0x81, "{\"x\":1}")));
  // The longer limit is restored before a message is expected; the earlier time-out has not ended
  // the connection.
  c->receiver().timeout = Timeout::seconds(5);
  Result<Message> m = run(rt, c->receive());
  ASSERT_TRUE(m) << m.error().full_message();
  EXPECT_EQ(m->kind, Message::Kind::kText);
  EXPECT_EQ(m->view(), "{\"x\":1}");
  // The server's own messages go out unmasked.
  ASSERT_TRUE(run(rt, c->send(Message::binary(std::string("\x01\x02\x03", 3)))));
  auto frame = testing::read_server_frame(*client);
  ASSERT_TRUE(frame);
  // FIN 0x80 plus the binary opcode 0x2.
  EXPECT_EQ(frame->first, 0x82);
  EXPECT_EQ(frame->second, std::string("\x01\x02\x03", 3));
}

TEST(WebSocketUpgradeTest, AnythingElseGetsExactlyTheBadRequestReply) {
  NetRuntime rt;
  Listener l(rt);
  const std::string valid = testing::opening_request(kSampleKey);
  // Several cases spoil one thing in an otherwise complete request: the method, the version, the
  // key's length or the Host header. The TLS bytes carry an explicit length of 11 because a zero
  // byte would otherwise end the string after four.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",  // plain HTTP without the upgrade headers
      "POST / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: "
      "c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      valid.substr(0, valid.size() / 2),  // cut off by the end of the stream
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // TLS to a plain port
      valid + "early bytes",  // data before the upgrade completed
  };
  for (const std::string& bytes : cases) {
    // Each case needs its own accept, while the one listener serves them all, so a refused peer
    // must not stop later ones.
    auto accepted = l.accept();
    auto client = RawSocket::connect(l.endpoint.address());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write(bytes));
    // Closes only the sending half: the truncated request meets its end of stream, yet the reply
    // can still be read.
    client->shutdown_write();
    std::string reply;
    // Reading up to the close also proves that nothing follows the reply.
    EXPECT_TRUE(client->read_until_closed(reply));
    EXPECT_EQ(reply, "HTTP/1.1 400 Bad Request\r\n\r\n") << bytes;
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
    Result<Connection> c = accepted.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "failed to establish websockets over accepted connection");
  }
}

TEST(WebSocketUpgradeTest, APeerThatClosesAtOnceGetsNoAnswer) {
  NetRuntime rt;
  Listener l(rt);
  auto accepted = l.accept();
  {
    auto client = RawSocket::connect(l.endpoint.address());
    ASSERT_TRUE(client);
    // No byte was written before this, and the reading half stays open, so any reply would show up
    // below.
    client->shutdown_write();
    std::string reply;
    EXPECT_TRUE(client->read_until_closed(reply));
    EXPECT_EQ(reply, "");
  }
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  Result<Connection> c = accepted.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "failed to establish websockets over accepted connection");
  // The outer message is the same as for a malformed request; the cause tells that the stream
  // ended.
  EXPECT_EQ(c.error().cause().message(), "end of stream");
}

}  // namespace
}  // namespace oskel::net
