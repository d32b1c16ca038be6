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
// ends a run (which the service restarts with a new acceptor).
//
// Whoever can reach the listener can open connections, so the places of connections in their
// upgrade or handshake are bounded in number and in time, or strangers that hold them would keep
// the node's own peers out. At most `handshake_limit` connections are in their upgrade or
// handshake at once. A connection that has sent nothing within the silent limit (at most the
// operation time-out) is closed then; one that has has the operation time-out for each step of
// its upgrade and handshake, and a quarter more for all of them together. When every place is taken, the
// oldest connection that has held its place for longer than the eviction grace is closed to
// make room; when all are younger (a burst), the new connection is closed at once. Each of these
// closures counts as not established and in `handshake_closures`.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "oskel/net/runtime.h"
#include "oskel/net/server/connection_handler.h"
#include "oskel/net/server/server_handshake.h"
#include "oskel/net/transport/websockets/acceptor.h"
#include "oskel/net/util/authentication_key.h"
#include "oskel/net/util/named_task.h"
#include "oskel/net/util/timeout.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::net {

inline constexpr std::size_t kDefaultHandshakeLimit = 64;
// How long a connection may stay without sending its first byte (at most the operation
// time-out): a peer of ours sends its opening request as soon as it is connected.
inline constexpr Timeout kSilentConnectionLimit = Timeout::seconds(5);
// How long a connection keeps its place in its upgrade or handshake before a newer one may take
// it: well above the time our own peers need, so a burst of strangers cannot push them out.
inline constexpr std::chrono::milliseconds kHandshakeEvictionGrace{1000};

// The incoming connections the server closed in their upgrade or handshake, for the process.
struct HandshakeClosures {
  std::uint64_t evicted = 0;    // closed to make room for a newer connection
  std::uint64_t refused = 0;    // closed at once: every place was taken by younger ones
  std::uint64_t silent = 0;     // sent nothing within the silent limit
  std::uint64_t timed_out = 0;  // did not finish upgrade and handshake within the time-out
};
HandshakeClosures handshake_closures() noexcept;

// One connection in its upgrade or handshake, as the places know it.
struct PendingHandshake {
  PendingHandshake(const Executor& strand, std::chrono::steady_clock::time_point admitted);

  // The connection's deadline, and what closes it to make room (cancelled on its strand).
  asio::steady_timer timer;
  const std::chrono::steady_clock::time_point admitted;
  const std::shared_ptr<IncomingHandshakeState> state;
  std::atomic<bool> evicted{false};
};

// The places of the connections in their upgrade or handshake, oldest first.
class HandshakePlaces {
 public:
  HandshakePlaces(std::size_t limit, std::chrono::steady_clock::duration grace)
      : limit_(limit), grace_(grace) {}

  // A place for a connection that runs on `strand`, after closing the oldest connection older
  // than the grace when every place is taken; none when all are younger.
  std::shared_ptr<PendingHandshake> admit(const Executor& strand);
  // Gives the place back (nothing when it was taken away already).
  void release(const PendingHandshake& pending);
  std::size_t in_progress() const;

 private:
  const std::size_t limit_;
  const std::chrono::steady_clock::duration grace_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<PendingHandshake>> pending_;
};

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
  ConnectionServer with_silent_limit(Timeout limit) &&;
  ConnectionServer with_eviction_grace(std::chrono::milliseconds grace) &&;

  const AcceptorFactory& acceptor_factory() const { return factory_; }
  const AuthenticationKey& key() const { return key_; }
  u128 instance_id() const { return instance_id_; }
  const HandlerTable& handlers() const { return handlers_; }
  std::size_t handshake_limit() const { return handshake_limit_; }
  Timeout silent_limit() const { return silent_limit_; }
  std::chrono::milliseconds eviction_grace() const { return eviction_grace_; }
  // The connections now in their upgrade or handshake.
  std::size_t handshakes_in_progress() const { return places()->in_progress(); }
  const std::shared_ptr<HandshakePlaces>& places() const { return places_; }

 private:
  AcceptorFactory factory_;
  AuthenticationKey key_;
  u128 instance_id_;
  HandlerTable handlers_;
  std::size_t handshake_limit_ = kDefaultHandshakeLimit;
  Timeout silent_limit_ = kSilentConnectionLimit;
  std::chrono::milliseconds eviction_grace_ = kHandshakeEvictionGrace;
  // Made anew by the settings that shape them, before the server is shared.
  std::shared_ptr<HandshakePlaces> places_;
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
