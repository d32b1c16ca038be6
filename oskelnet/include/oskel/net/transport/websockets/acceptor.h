#pragma once

// The server side of the transport. `WebSocketAcceptor::accept` only accepts the next TCP
// connection, so a slow or silent peer never holds up the listener; `establish_connection`
// then runs, in the connection's own task and under the operation time-out, the TLS server
// handshake (for a TLS endpoint) and the WebSocket upgrade: a valid opening request is answered
// with exactly "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection:
// Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n", anything else (a request that does not parse,
// is cut off, or is not a WebSocket opening request) with exactly the 28 bytes
// "HTTP/1.1 400 Bad Request\r\n\r\n"; a stream that ends before its first byte gets no answer.
//
// `bind_acceptor` makes the acceptor of a listen endpoint: the TLS server context from the
// endpoint's identity, then the bound TCP listener, with their events (target
// "oskelnet::transport::websockets").

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "oskel/net/connection/connection.h"
#include "oskel/net/runtime.h"
#include "oskel/net/transport/websockets/listen_endpoint.h"
#include "oskel/net/util/task_runner.h"
#include "oskel/net/util/timeout.h"

namespace oskel::net {

inline constexpr std::string_view kBadRequestReply = "HTTP/1.1 400 Bad Request\r\n\r\n";

// The value of Sec-WebSocket-Accept for a client's Sec-WebSocket-Key (RFC 6455).
std::string websocket_accept_value(std::string_view key);

// The exact 101 reply to a client whose key is `key`.
std::string switching_protocols_reply(std::string_view key);

// What every connection of one acceptor is set up with.
struct AcceptSettings {
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for a plain endpoint
  CancellationToken task_context;
  Timeout operation_timeout = kOperationTimeout;
};

// One accepted TCP connection, before TLS and the upgrade.
struct AcceptedSocket {
  boost::asio::ip::tcp::socket socket;
  std::string peer;  // the peer's socket address as text
};

class WebSocketAcceptor {
 public:
  WebSocketAcceptor(boost::asio::ip::tcp::acceptor listener, AcceptSettings settings)
      : listener_(std::move(listener)),
        settings_(std::make_shared<const AcceptSettings>(std::move(settings))) {}

  // Waits for the next TCP connection; "failed to accept incoming TCP connection" on an error
  // of the listener. The socket gets a strand of its own.
  Task<Result<AcceptedSocket>> accept();

  const std::shared_ptr<const AcceptSettings>& settings() const { return settings_; }
  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  boost::asio::ip::tcp::acceptor listener_;
  std::shared_ptr<const AcceptSettings> settings_;
};

// How the connection server treats a failed `accept`: an error of one incoming connection (the
// peer gave up, a network error passed on by the kernel) or a shortage of descriptors or memory
// leaves the listener usable; anything else is an error of the listener itself.
enum class AcceptErrorKind { kConnection, kResources, kListener };
AcceptErrorKind accept_error_kind(const Error& error);

// TLS (for a TLS endpoint) and the WebSocket upgrade of one accepted socket, then its worker;
// the connection's time-outs are the settings' operation time-out. Not bounded in time itself:
// the caller applies the time-out.
Task<Result<Connection>> establish_connection(std::shared_ptr<const AcceptSettings> settings,
                                              AcceptedSocket accepted);

// The acceptor of `endpoint` on `ex`'s context.
Result<WebSocketAcceptor> bind_acceptor(const Executor& ex, const ListenEndpoint& endpoint,
                                        CancellationToken task_context,
                                        Timeout operation_timeout = kOperationTimeout);

}  // namespace oskel::net
