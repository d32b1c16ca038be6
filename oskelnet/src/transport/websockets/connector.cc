/*
 * Opens a client WebSocket connection from a URI. connect_to checks the scheme and host, resolves
 * the name, connects to one address, does the TLS handshake for wss and hands the stream to
 * upgrade_and_start, which does the WebSocket handshake and starts the worker. The first failing
 * step ends the task with an error that names it. The order matters: the name to verify has to be
 * set before TLS begins, and TLS has to be up before the HTTP request is sent.
 */
#include "oskel/net/transport/websockets/connector.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/parse.hpp>

#include "oskel/net/errors.h"
#include "upgrade_stream.h"
#include "uri.h"
#include "websocket_worker.h"

namespace oskel::net {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using upgrade::UpgradeStream;
using websocket_worker::StreamHolder;

// The number of messages a client reads before the handshake ends: the challenge and the answer.
constexpr std::size_t kClientHandshakeReads = 2;

Error cannot_connect(Error cause) {
  return net_error(NetError::Kind::CannotConnect, std::move(cause));
}

// Control records are small and answered at once: a segment that waits for the acknowledgement of
// the one before would stall every request and reply by the peer's delayed acknowledgement.
void set_no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

std::string endpoint_text(const tcp::endpoint& e) {
  const auto address = e.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(e.port());
  return address.to_string() + ":" + std::to_string(e.port());
}

// The client context: the system's trust store, TLS 1.2 or newer, the peer verified.
Result<std::shared_ptr<ssl::context>> client_tls_context() {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return fail(tls_provider_error("the TLS client context could not be made"));
  auto context = std::make_shared<ssl::context>(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(raw) != 1) {
    return fail(tls_provider_error("the TLS client context could not be set up"));
  }
  // An OpenSSL client does not verify the server by default, so without this line the trust store
  // loaded above would not decide anything.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return context;
}

// The server name and the certificate check for `host` (a name or an address literal).
bool set_peer_host(SSL* ssl_handle, const std::string& host, bool is_address) {
  // An address is matched against the certificate's IP entries, and no server name is sent, as
  // that extension carries DNS names.
  if (is_address) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str()) == 1;
  }
  SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Both calls are needed: the first tells the server which certificate to present, the second
  // sets the name the certificate is checked against.
  return SSL_set_tlsext_host_name(ssl_handle, host.c_str()) == 1 &&
         SSL_set1_host(ssl_handle, host.c_str()) == 1;
}

struct UpgradeTarget {
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query
};

// Takes over the holder, so a failed handshake destroys the stream with it and success passes it
// on to the worker. For wss the TLS handshake must be done by now.
template <class Holder>
Task<Result<Connection>> upgrade_and_start(std::unique_ptr<Holder> holder, UpgradeTarget target,
                                           std::string address, WorkerSettings settings,
                                           Timeout timeout) {
  auto& stream = holder->ws;
  websocket_worker::configure(stream);
  // Runs on the request before it is sent; set replaces a value already there, so the request
  // carries a single Connection header.
  stream.set_option(ws::stream_base::decorator(
      [](ws::request_type& request) { request.set(http::field::connection, "Upgrade"); }));
  auto [ec] = co_await stream.async_handshake(target.host_header, target.target,
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return fail(cannot_connect(
        net_error(NetError::Kind::WebSocketHandshake, std::move(address), system_error(ec))));
  }
  TransportConnection transport =
      websocket_worker::start_connection(std::move(holder), std::move(settings));
  co_return make_connection(std::move(transport), timeout);
}

Task<Result<Connection>> connect_to(Timeout timeout, CancellationToken token, bool auto_ping,
                                    std::string uri_text) {
  // The parsed view does not own its characters. `uri_text` is a by-value parameter, which keeps
  // them in the coroutine frame across each co_await; it must not be changed or moved from while
  // `uri` is in use.
  Result<boost::urls::url_view> parsed = uri::parse(uri_text, "URI", false);
  if (!parsed) co_return fail(std::move(parsed.error()));
  const boost::urls::url_view uri = *parsed;
  const std::string uri_string(uri.buffer());

  bool tls = false;
  if (uri.scheme_id() == boost::urls::scheme::wss) {  // schemes match ignoring case
    tls = true;
  } else if (uri.scheme_id() != boost::urls::scheme::ws) {
    co_return fail(cannot_connect(net_error(NetError::Kind::PeerScheme, uri_string)));
  }

  // host_address gives an IPv6 literal without brackets, as the resolver and the certificate check
  // need it; the Host header below keeps them.
  const std::string host = uri.host_address();
  if (uri.host_type() == boost::urls::host_type::none || host.empty()) {
    co_return fail(cannot_connect(net_error(NetError::Kind::InvalidHost, uri_string)));
  }
  Result<std::uint16_t> named_port = uri::port(uri, "URI", tls ? 443 : 80);
  if (!named_port) co_return fail(std::move(named_port).error());
  const std::uint16_t port = *named_port;
  // A request target cannot be empty, and a fragment is not sent. With authority node:9000, no
  // path and query x=1, the Host header is node:9000 and the target goes from "" to "/" to
  // "/?x=1".
  UpgradeTarget target{std::string(uri.encoded_host_and_port()), std::string(uri.encoded_path())};
  if (target.target.empty()) target.target = "/";
  if (uri.has_query()) target.target += "?" + std::string(uri.encoded_query());

  const Executor ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [resolve_error, results] = co_await resolver.async_resolve(
      host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (resolve_error) {
    co_return fail(
        cannot_connect(net_error(NetError::Kind::Lookup, uri_string, system_error(resolve_error))));
  }
  std::optional<tcp::endpoint> chosen;
  // The first IPv4 address wins, otherwise the first result of whatever kind: from v6, v4, v4 the
  // second is taken. One address is tried per call.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
  if (!chosen && !results.empty()) chosen = results.begin()->endpoint();
  if (!chosen) {
    co_return fail(
        cannot_connect(net_error(NetError::Kind::FailedLookup, uri_string,
                                 net_error(NetError::Kind::NoUsableAddress, uri_string))));
  }
  const std::string address = endpoint_text(*chosen);

  tcp::socket socket(new_strand(ex));
  auto [connect_error] =
      co_await socket.async_connect(*chosen, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    co_return fail(
        cannot_connect(net_error(NetError::Kind::Connect, address, system_error(connect_error))));
  }
  set_no_delay(socket);

  WorkerSettings settings{uri_string, auto_ping, std::move(token), kClientHandshakeReads};
  if (!tls) {
    auto holder =
        std::make_unique<StreamHolder<UpgradeStream<tcp::socket>>>(nullptr, std::move(socket));
    co_return co_await upgrade_and_start(std::move(holder), std::move(target), address,
                                         std::move(settings), timeout);
  }

  // Built anew for each wss connection, so nothing is shared between the contexts of two
  // connections.
  Result<std::shared_ptr<ssl::context>> context = client_tls_context();
  if (!context) {
    co_return fail(
        cannot_connect(net_error(NetError::Kind::CreateTlsConnector, std::move(context.error()))));
  }
  auto holder = std::make_unique<StreamHolder<UpgradeStream<ssl::stream<tcp::socket>>>>(
      *context, std::move(socket), **context);
  auto& tls_stream = holder->ws.next_layer().next_layer();
  // Must come before the handshake: the server name goes out in the client's first message, and
  // the certificate is checked while the handshake runs.
  if (!set_peer_host(tls_stream.native_handle(), host,
                     uri.host_type() == boost::urls::host_type::ipv4 ||
                         uri.host_type() == boost::urls::host_type::ipv6)) {
    co_return fail(
        cannot_connect(net_error(NetError::Kind::CreateTlsConnector,
                                 tls_provider_error("the server name could not be set"))));
  }
  auto [tls_error] = co_await tls_stream.async_handshake(ssl::stream_base::client,
                                                         asio::as_tuple(asio::use_awaitable));
  // A certificate that fails the check shows up here as a handshake error, because verification is
  // on.
  if (tls_error) {
    co_return fail(cannot_connect(
        net_error(NetError::Kind::TlsHandshake, uri_string, system_error(tls_error))));
  }
  co_return co_await upgrade_and_start(std::move(holder), std::move(target), address,
                                       std::move(settings), timeout);
}

}  // namespace

// The members are copied into the task's parameters, so a running task does not refer back to the
// connector.
Task<Result<Connection>> WebSocketConnector::connect(std::string uri) const {
  return connect_to(operation_timeout_, task_context_, auto_ping_, std::move(uri));
}

}  // namespace oskel::net
