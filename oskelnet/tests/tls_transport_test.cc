// TLS between connector and acceptor with a certificate for 127.0.0.1 made by the test: "wss"
// and "WSS" connect over TLS when the certificate is trusted (SSL_CERT_FILE); an untrusted
// certificate or one for another host fails the TLS handshake; plain HTTP to the TLS port fails
// on the accepting side.

#include <gtest/gtest.h>

#include "oskel/net/transport/websockets/acceptor.h"
#include "oskel/net/transport/websockets/connector.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::test_pki;
using testing::TrustStoreScope;

// Runs connector and acceptor in one process over TLS and looks at the result each side gets. A
// test sets the trusted certificate, binds a TlsServer, and starts the accept as a future on the
// runtime's strand. It then runs the client's connect to its end and waits up to five seconds for
// the accepting side. The accept coroutine passes on an error from the socket accept and otherwise
// returns what establish_connection yields, so a failed TLS handshake comes out of that same
// future.
Task<Result<Connection>> accept_one(WebSocketAcceptor* acceptor) {
  Result<AcceptedSocket> socket = co_await acceptor->accept();
  if (!socket) co_return fail(std::move(socket.error()));
  co_return co_await establish_connection(acceptor->settings(), std::move(*socket));
}

// Binding to port 0 makes the system choose a port. The acceptor closes on return, which frees the
// number for TlsServer to bind.
std::uint16_t free_port_on_127_0_0_1() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The port is initialised before the constructor body builds the URI from it. The acceptor is
// optional because it exists only once bind_acceptor has succeeded.
struct TlsServer {
  NetRuntime& rt;
  std::uint16_t port = free_port_on_127_0_0_1();
  CancellationToken token;
  std::optional<WebSocketAcceptor> acceptor;

  TlsServer(NetRuntime& r, const std::filesystem::path& pfx) : rt(r) {
    Result<ListenEndpoint> e =
        parse_listen_endpoint("wss://127.0.0.1:" + std::to_string(port), pfx, test_pki().password);
    EXPECT_TRUE(e) << e.error().full_message();
    Result<WebSocketAcceptor> a = bind_acceptor(r.executor(), *e, token, Timeout::seconds(5));
    EXPECT_TRUE(a) << a.error().full_message();
    acceptor.emplace(std::move(*a));
  }
  // The body runs before the members are destroyed, so the token is cancelled while the acceptor
  // still exists.
  ~TlsServer() { token.cancel(); }
  std::future<Result<Connection>> accept() {
    // The coroutine holds a pointer to this object's acceptor, so the server has to outlive the
    // pending accept.
    return asio::co_spawn(rt.strand(), accept_one(&*acceptor), asio::use_future);
  }
  std::string uri(std::string_view scheme, std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port) + "/";
  }
};

TEST(TlsTransportTest, WssInAnyCaseConnectsOverTlsWhenTheCertificateIsTrusted) {
  TrustStoreScope trust(test_pki().cert_pem);
  NetRuntime rt;
  // One trusted certificate and one password serve both PFX files; each file gets its own server
  // and port.
  for (const auto& pfx : {test_pki().pfx, test_pki().legacy_pfx}) {
    TlsServer server(rt, pfx);
    for (std::string_view scheme : {"wss", "WSS"}) {
      // The accept is started before run blocks on the connect, which needs an answering side to
      // finish.
      auto accepted = server.accept();
      WebSocketConnector c(Timeout::seconds(5), CancellationToken(), false);
      Result<Connection> client = run(rt, c.connect(server.uri(scheme)));
      ASSERT_TRUE(client) << scheme << ": " << client.error().full_message();
      ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
      Result<Connection> s = accepted.get();
      ASSERT_TRUE(s) << s.error().full_message();
      ASSERT_TRUE(run(rt, client->send(Message::text("{\"over\":\"tls\"}"))));
      Result<Message> m = run(rt, s->receive());
      ASSERT_TRUE(m) << m.error().full_message();
      EXPECT_EQ(m->view(), "{\"over\":\"tls\"}");
    }
  }
}

TEST(TlsTransportTest, AnUntrustedOrMisnamedCertificateFailsTheTlsHandshake) {
  NetRuntime rt;
  TlsServer server(rt, test_pki().pfx);
  struct Case {
    std::filesystem::path trust;
    std::string host;
  };
  const Case cases[] = {{"", "127.0.0.1"}, {test_pki().cert_pem, "localhost"}};
  for (const Case& k : cases) {
    TrustStoreScope trust(k.trust);
    auto accepted = server.accept();
    WebSocketConnector c(Timeout::seconds(5), CancellationToken(), false);
    const std::string uri = server.uri("wss", k.host);
    Result<Connection> client = run(rt, c.connect(uri));
    ASSERT_FALSE(client) << k.host;
    EXPECT_EQ(client.error().message(), "cannot establish websocket connection");
    EXPECT_EQ(client.error().cause().message(), "failed to perform TLS handshake on " + uri);
    ASSERT_TRUE(client.error().cause().has_cause());
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
    Result<Connection> s = accepted.get();
    ASSERT_FALSE(s);
    // The client's refusal ends the handshake for both sides, so the accepting future completes
    // with its own error.
    EXPECT_EQ(s.error().message(), "failed to establish TLS over accepted connection");
  }
}

TEST(TlsTransportTest, PlainHttpToTheTlsPortFailsOnTheAcceptingSide) {
  NetRuntime rt;
  TlsServer server(rt, test_pki().pfx);
  auto accepted = server.accept();
  WebSocketConnector c(Timeout::seconds(5), CancellationToken(), false);
  // The scheme ws sends an HTTP request where the server expects a TLS handshake. The client's
  // error text is left open here.
  Result<Connection> client = run(rt, c.connect(server.uri("ws")));
  ASSERT_FALSE(client);
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  Result<Connection> s = accepted.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to establish TLS over accepted connection");
}

}  // namespace
}  // namespace oskel::net
