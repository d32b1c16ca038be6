#pragma once

// The server side of a node's cluster network. The "server acceptor" service owns the
// `ConnectionServer`; each of its runs makes an acceptor and accepts connections, starting for
// each one the task "handle incoming connection": TLS and the WebSocket upgrade under the
// operation time-out, the server stage of the handshake, then the handler its request names.
// Every accepted connection whose task runs to its end counts exactly one of
// NET_INCOMING_NOT_ESTABLISHED_ERR, _INVALID_KEY, _VERSION, _UNKNOWN_PROTOCOL,
// NET_INCOMING_COMPLETED and NET_INCOMING_COMPLETED_ERR.
//
// One connection's failure never touches the listener: only an error of the listener itself
// ends a run (which the service restarts with a new acceptor). At most `handshake_limit`
// connections may be in their upgrade or handshake at once; a connection accepted beyond that
// is closed at once and counted as not established.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "oskel/net/runtime.h"
#include "oskel/net/server/connection_handler.h"
#include "oskel/net/transport/websockets/acceptor.h"
#include "oskel/net/util/authentication_key.h"
#include "oskel/net/util/named_task.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::net {

inline constexpr std::size_t kDefaultHandshakeLimit = 64;

// Makes the node's acceptor; may be called once per service run.
using AcceptorFactory = std::function<Result<WebSocketAcceptor>(const Executor&)>;

class ConnectionServer {
 public:
  ConnectionServer(AcceptorFactory factory, AuthenticationKey key, u128 instance_id);

  // The server of a listen endpoint: each run binds `endpoint` anew (`bind_acceptor`), the
  // connections' tasks run under `task_context`.
  static ConnectionServer for_endpoint(ListenEndpoint endpoint, AuthenticationKey key,
                                       u128 instance_id, CancellationToken task_context,
                                       Timeout operation_timeout = kOperationTimeout);

  // Registers `handler` under `name`, replacing (and releasing) one registered before.
  ConnectionServer add_handler(std::string name, ConnectionHandler handler) &&;
  ConnectionServer with_handshake_limit(std::size_t limit) &&;

  const AcceptorFactory& acceptor_factory() const { return factory_; }
  const AuthenticationKey& key() const { return key_; }
  u128 instance_id() const { return instance_id_; }
  const HandlerTable& handlers() const { return handlers_; }
  std::size_t handshake_limit() const { return handshake_limit_; }
  // The connections now in their upgrade or handshake.
  std::size_t handshakes_in_progress() const { return in_handshake_->load(); }
  const std::shared_ptr<std::atomic<std::size_t>>& handshake_counter() const {
    return in_handshake_;
  }

 private:
  AcceptorFactory factory_;
  AuthenticationKey key_;
  u128 instance_id_;
  HandlerTable handlers_;
  std::size_t handshake_limit_ = kDefaultHandshakeLimit;
  std::shared_ptr<std::atomic<std::size_t>> in_handshake_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// One run of the "server acceptor" service: "could not create connection acceptor" when the
// factory fails; success when the listener fails (counted in NET_INCOMING_NOT_ESTABLISHED_ERR).
// Connection tasks run under `task_context` and outlive the run.
Task<Result<void>> serve_connections(std::shared_ptr<const ConnectionServer> server,
                                     CancellationToken task_context);

// Starts the "server acceptor" service on `ex`.
ServiceHandle start_server_acceptor_service(const Executor& ex,
                                            std::shared_ptr<const ConnectionServer> server,
                                            CancellationToken token, ServiceOptions options = {});

}  // namespace oskel::net
