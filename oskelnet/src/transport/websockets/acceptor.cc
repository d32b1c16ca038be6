/*
 * Binds an IPv4 listener, takes TCP connections from it and turns them into running server-side
 * WebSocket connections. bind_acceptor builds a TLS context if the endpoint has an identity and
 * stores it in the AcceptSettings. accept() yields a bare socket with its peer's text;
 * establish_connection then does the TLS handshake, if any, and the HTTP upgrade before the worker
 * starts. The stages must run in that order, since each reads what the one before left on the same
 * socket. Failures come back as nested errors, which accept_error_kind sorts by their root.
 */
#include "oskel/net/transport/websockets/acceptor.h"

#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "oskel/net/errors.h"
#include "oskel/net/events.h"
#include "oskel/std/base64.h"
#include "upgrade_stream.h"
#include "websocket_worker.h"

namespace oskel::net {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using upgrade::UpgradeStream;
using websocket_worker::StreamHolder;

// The number of messages a server reads before the handshake ends: the client's request.
constexpr std::size_t kServerHandshakeReads = 1;
// The longest opening request header taken.
constexpr std::uint32_t kRequestHeaderLimit = 8 * 1024;

std::string endpoint_text(const tcp::endpoint& e) {
  const auto address = e.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(e.port());
  return address.to_string() + ":" + std::to_string(e.port());
}

Error upgrade_failed(Error cause) {
  return net_error(NetError::Kind::AcceptWebSocket, std::move(cause));
}

// Tokens are compared whole and ignoring case, so "keep-alive, Upgrade" contains "upgrade" while
// "upgraded" does not.
bool has_token(std::string_view list, std::string_view token) {
  return http::token_list{list}.exists(token);
}

// A WebSocket opening request (RFC 6455 section 4.2.1); `key` receives its key.
bool is_opening_request(const http::request<http::empty_body>& request, std::string_view& key) {
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (request.version() != 11 || request.method() != http::verb::get) return false;
  if (request.find(http::field::host) == request.end()) return false;
  const auto connection = request.find(http::field::connection);
  if (connection == request.end() || !has_token(connection->value(), "upgrade")) return false;
  const auto upgrade = request.find(http::field::upgrade);
  if (upgrade == request.end() || !has_token(upgrade->value(), "websocket")) return false;
  const auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end() || version->value() != "13") return false;
  const auto key_field = request.find(http::field::sec_websocket_key);
  if (key_field == request.end()) return false;
  const std::string_view k(key_field->value().data(), key_field->value().size());
  // The key is 16 bytes in padded Base64: 22 characters and "==".
  if (k.size() != 24 || k.substr(22) != "==") return false;
  // The length test alone would let wrong characters through. 22 characters carry 132 bits, of
  // which 16 bytes use 128.
  auto decoded = base64_decode(k.substr(0, 22));
  if (!decoded || decoded->size() != 16) return false;
  // A view into the request's own storage: the caller must keep the request alive and unchanged
  // while it uses the key.
  key = k;
  return true;
}

// Reads the HTTP request and answers it here, then lets the WebSocket layer accept the parsed
// request. It owns the holder: an early return destroys the stream with it, while success hands it
// to the worker.
template <class Holder>
Task<Result<Connection>> upgrade_and_start(std::unique_ptr<Holder> holder,
                                           std::shared_ptr<const AcceptSettings> settings,
                                           std::string peer) {
  auto& stream = holder->ws;
  auto& next = stream.next_layer();
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  // A longer header makes the read fail, which ends in the refusal below.
  parser.header_limit(kRequestHeaderLimit);
  auto [read_error, n] =
      co_await http::async_read(next, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // The peer closed before sending a request, so nobody is left to answer. Other read errors, such
  // as malformed HTTP, fall through and get the bad request reply.
  if (read_error == http::error::end_of_stream)
    co_return fail(upgrade_failed(system_error(read_error)));

  std::string_view key;
  std::optional<Error> refused;
  if (read_error) {
    refused = system_error(read_error);
  } else if (!is_opening_request(parser.get(), key)) {
    refused = net_error(NetError::Kind::InvalidUpgradeRequest);
  } else if (buffer.size() != 0) {
    // A client has to wait for the 101 reply before it sends frames. Bytes read past the request
    // would also be lost, because `buffer` is local and does not go to the worker.
    refused = net_error(NetError::Kind::TrailingUpgradeBytes);
  }
  if (refused) {
    auto [write_error, written] = co_await asio::async_write(
        next, asio::buffer(kBadRequestReply.data(), kBadRequestReply.size()),
        asio::as_tuple(asio::use_awaitable));
    (void)written;
    // If the refusal cannot be sent, the write error is returned in place of the reason for
    // refusing.
    if (write_error) co_return fail(upgrade_failed(system_error(write_error)));
    co_return fail(upgrade_failed(std::move(*refused)));
  }

  const std::string reply = switching_protocols_reply(key);
  auto [write_error, written] = co_await asio::async_write(
      next, asio::buffer(reply.data(), reply.size()), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) co_return fail(upgrade_failed(system_error(write_error)));

  // The WebSocket layer answers the request itself when it opens the stream; that answer is
  // discarded, the peer has had the one above.
  websocket_worker::configure(stream);
  next.discard_writes(true);
  auto [accept_error] =
      co_await stream.async_accept(parser.get(), asio::as_tuple(asio::use_awaitable));
  // Turned off before the result is looked at and before the worker starts; left on, the first
  // frames to the peer would vanish as well.
  next.discard_writes(false);
  if (accept_error) co_return fail(upgrade_failed(system_error(accept_error)));

  // `stream` and `next` must not be used after this call, as the holder they point into is moved
  // away. The `false` stands where the connector passes its auto_ping flag.
  TransportConnection transport = websocket_worker::start_connection(
      std::move(holder),
      WorkerSettings{std::move(peer), false, settings->task_context, kServerHandshakeReads});
  co_return make_connection(std::move(transport), settings->operation_timeout);
}

}  // namespace

// Hashes the key as text, with its "==", not the 16 bytes it decodes to: 24 characters plus the 36
// of the suffix give 60 bytes of input. The client computes the same value and compares.
std::string websocket_accept_value(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(key.size() + kGuid.size());
  input.append(key);
  input.append(kGuid);
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out = base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
  out.push_back('=');  // 20 bytes: 27 characters and one padding character
  return out;
}

std::string switching_protocols_reply(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: " +
         websocket_accept_value(key) + "\r\n\r\n";
}

// Judges by the innermost error, because outer kinds such as AcceptTcp say where it failed and not
// why. EMFILE under AcceptTcp gives kResources, for example. A root from another domain, or a code
// not listed, counts as the listener's.
AcceptErrorKind accept_error_kind(const Error& error) {
  const Error root = error.root();
  if (!root.is(kNetSystemDomain)) return AcceptErrorKind::kListener;
  switch (root.code()) {
    // On Linux, accept can return an error already pending on the new connection, so these codes
    // concern one peer and not the listening socket.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT: return AcceptErrorKind::kConnection;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptErrorKind::kResources;
    default: return AcceptErrorKind::kListener;
  }
}

Task<Result<AcceptedSocket>> WebSocketAcceptor::accept() {
  for (;;) {
    auto [ec, socket] = co_await listener_.async_accept(new_strand(listener_.get_executor()),
                                                        asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // Small records answered at once: no waiting for the acknowledgement of the last segment.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      boost::system::error_code peer_error;
      // The peer may be gone by now. That does not fail the accept; the socket is returned with
      // "unknown peer" as its text.
      const tcp::endpoint peer = socket.remote_endpoint(peer_error);
      std::string peer_text = peer_error ? std::string("unknown peer") : endpoint_text(peer);
      co_return AcceptedSocket{std::move(socket), std::move(peer_text)};
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    // If the cancellation point returns normally, the abort is reported like other accept errors.
    if (ec == asio::error::operation_aborted) co_await cancellation_point();
    co_return fail(net_error(NetError::Kind::AcceptTcp, system_error(ec)));
  }
}

// Gives the port the system chose if the listener was bound to port 0. On failure the error is
// dropped and a default endpoint comes back.
tcp::endpoint WebSocketAcceptor::local_endpoint() const {
  boost::system::error_code ec;
  return listener_.local_endpoint(ec);
}

// Separate from accept(), so a caller can take the next socket while this peer is still shaking
// hands. A null `tls` selects the plain stream; the branches differ in stream type and share
// upgrade_and_start.
Task<Result<Connection>> establish_connection(std::shared_ptr<const AcceptSettings> settings,
                                              AcceptedSocket accepted) {
  if (!settings->tls) {
    auto holder = std::make_unique<StreamHolder<UpgradeStream<tcp::socket>>>(
        nullptr, std::move(accepted.socket));
    co_return co_await upgrade_and_start(std::move(holder), settings, std::move(accepted.peer));
  }
  auto holder = std::make_unique<StreamHolder<UpgradeStream<ssl::stream<tcp::socket>>>>(
      settings->tls, std::move(accepted.socket), *settings->tls);
  // The layers from outside in are WebSocket, UpgradeStream and TLS, hence two steps. This
  // handshake must finish before the upgrade, whose HTTP request arrives encrypted.
  auto& tls_stream = holder->ws.next_layer().next_layer();
  auto [tls_error] = co_await tls_stream.async_handshake(ssl::stream_base::server,
                                                         asio::as_tuple(asio::use_awaitable));
  if (tls_error) {
    co_return fail(net_error(NetError::Kind::AcceptTls, system_error(tls_error)));
  }
  co_return co_await upgrade_and_start(std::move(holder), settings, std::move(accepted.peer));
}

namespace {

Result<std::shared_ptr<ssl::context>> server_tls_context(const TlsIdentity& identity) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return fail(tls_provider_error("the TLS server context could not be made"));
  // The ssl::context takes over `raw` and frees it, so the returns below need no clean-up.
  auto context = std::make_shared<ssl::context>(raw);
  bool ok = SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(raw, identity.certificate()) == 1 &&
            SSL_CTX_use_PrivateKey(raw, identity.key()) == 1;
  if (ok && identity.chain() != nullptr) {
    for (int i = 0; ok && i < sk_X509_num(identity.chain()); ++i) {
      // add1 takes a reference of its own, so the identity keeps its certificates; add0 would take
      // over a reference that the identity still frees.
      ok = SSL_CTX_add1_chain_cert(raw, sk_X509_value(identity.chain(), i)) == 1;
    }
  }
  if (ok) ok = SSL_CTX_check_private_key(raw) == 1;
  if (!ok) return fail(tls_provider_error("the TLS identity was refused"));
  return context;
}

}  // namespace

Result<WebSocketAcceptor> bind_acceptor(const Executor& ex, const ListenEndpoint& endpoint,
                                        CancellationToken task_context, Timeout operation_timeout) {
  std::shared_ptr<ssl::context> tls;
  if (const TlsIdentity* identity = endpoint.identity()) {
    emit_event(EventLevel::kInfo, kWebSocketsTarget, "configuring the listener with TLS", {});
    Result<std::shared_ptr<ssl::context>> context = server_tls_context(*identity);
    if (!context) {
      return fail(net_error(NetError::Kind::CreateTlsAcceptor, std::move(context.error())));
    }
    tls = std::move(*context);
  } else {
    emit_event(EventLevel::kInfo, kWebSocketsTarget, "configuring the listener without TLS", {});
  }

  const std::string listen_addr = endpoint.address().to_string();
  const tcp::endpoint local(asio::ip::address_v4(endpoint.address().address),
                            endpoint.address().port);
  tcp::acceptor listener(new_strand(ex));
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  // Address reuse has to be set before bind to have an effect there. A step runs if the ones
  // before succeeded, so `ec` keeps the first failure, and a failure of any of the four is
  // reported as Bind.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(local, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Error cause = system_error(ec);
    emit_event(EventLevel::kError, kWebSocketsTarget, "the node failed to bind {listen_addr}",
               {{"listen_addr", listen_addr}, {"err", cause.full_message()}});
    return fail(net_error(NetError::Kind::Bind, listen_addr, std::move(cause)));
  }
  emit_event(EventLevel::kInfo, kWebSocketsTarget, "listening at {listen_addr}",
             {{"listen_addr", listen_addr}});
  return WebSocketAcceptor(
      std::move(listener),
      AcceptSettings{std::move(tls), std::move(task_context), operation_timeout});
}

}  // namespace oskel::net
