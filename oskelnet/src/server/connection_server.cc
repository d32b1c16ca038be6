#include "oskel/net/server/connection_server.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "oskel/net/errors.h"
#include "oskel/net/metrics.h"
#include "oskel/net/server/server_handshake.h"

namespace oskel::net {

namespace {

inline constexpr std::string_view kEstablishingOperation = "establishing an incoming connection";
// The pause after the system ran out of descriptors or memory for a new connection.
constexpr std::chrono::milliseconds kResourcePause{100};

// One place among the connections in their upgrade or handshake, given back when released.
class HandshakeSlot {
 public:
  explicit HandshakeSlot(std::shared_ptr<std::atomic<std::size_t>> counter)
      : counter_(std::move(counter)) {}
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  ~HandshakeSlot() { counter_->fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> counter_;
};

Task<Result<void>> handle_incoming_connection(std::shared_ptr<const AcceptSettings> settings,
                                              AcceptedSocket accepted, AuthenticationKey key,
                                              u128 instance_id, HandlerTable handlers,
                                              std::unique_ptr<HandshakeSlot> slot) {
  const Timeout timeout = settings->operation_timeout;
  Result<Connection> connection =
      co_await with_timeout(kEstablishingOperation, timeout,
                            establish_connection(std::move(settings), std::move(accepted)));
  if (!connection) {
    count(NetMetric::kIncomingNotEstablishedErr);
    co_return Result<void>{};
  }
  Result<std::optional<EstablishedConnection>> established = co_await server_handshake(
      std::move(*connection), std::move(key), instance_id, std::move(handlers));
  slot.reset();
  if (!established) co_return fail(std::move(established.error()));
  if (!*established) co_return Result<void>{};

  EstablishedConnection& e = **established;
  Result<void> served = co_await e.handler.serve(std::move(e.connection));
  if (served) {
    count(NetMetric::kIncomingCompleted);
    co_return Result<void>{};
  }
  count(NetMetric::kIncomingCompletedErr);
  co_return fail(net_error(NetError::Kind::HandlerFailed, std::move(served.error())));
}

Task<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

ConnectionServer::ConnectionServer(AcceptorFactory factory, AuthenticationKey key, u128 instance_id)
    : factory_(std::move(factory)), key_(std::move(key)), instance_id_(instance_id) {}

ConnectionServer ConnectionServer::for_endpoint(ListenEndpoint endpoint, AuthenticationKey key,
                                                u128 instance_id, CancellationToken task_context,
                                                Timeout operation_timeout) {
  AcceptorFactory factory = [endpoint = std::move(endpoint), task_context = std::move(task_context),
                             operation_timeout](const Executor& ex) {
    return bind_acceptor(ex, endpoint, task_context, operation_timeout);
  };
  return ConnectionServer(std::move(factory), std::move(key), instance_id);
}

ConnectionServer ConnectionServer::add_handler(std::string name, ConnectionHandler handler) && {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
  return std::move(*this);
}

ConnectionServer ConnectionServer::with_handshake_limit(std::size_t limit) && {
  handshake_limit_ = limit;
  return std::move(*this);
}

Task<Result<void>> serve_connections(std::shared_ptr<const ConnectionServer> server,
                                     CancellationToken task_context) {
  const Executor ex = co_await asio::this_coro::executor;
  Result<WebSocketAcceptor> acceptor = server->acceptor_factory()(ex);
  if (!acceptor)
    co_return fail(net_error(NetError::Kind::CreateAcceptor, std::move(acceptor.error())));
  for (;;) {
    Result<AcceptedSocket> accepted = co_await acceptor->accept();
    if (!accepted) {
      count(NetMetric::kIncomingNotEstablishedErr);
      const AcceptErrorKind kind = accept_error_kind(accepted.error());
      if (kind == AcceptErrorKind::kListener) co_return Result<void>{};
      if (kind == AcceptErrorKind::kResources) co_await pause(kResourcePause);
      continue;
    }
    const auto& counter = server->handshake_counter();
    if (counter->fetch_add(1, std::memory_order_acq_rel) >= server->handshake_limit()) {
      counter->fetch_sub(1, std::memory_order_acq_rel);
      count(NetMetric::kIncomingNotEstablishedErr);
      continue;  // the socket closes as it is dropped
    }
    auto slot = std::make_unique<HandshakeSlot>(counter);
    spawn_named_task(
        new_strand(ex), TaskDescription::fixed("handle incoming connection"), task_context,
        handle_incoming_connection(acceptor->settings(), std::move(*accepted), server->key(),
                                   server->instance_id(), server->handlers(), std::move(slot)));
  }
}

ServiceHandle start_server_acceptor_service(const Executor& ex,
                                            std::shared_ptr<const ConnectionServer> server,
                                            CancellationToken token, ServiceOptions options) {
  ServiceFactory factory = [server = std::move(server), token] {
    return serve_connections(server, token);
  };
  return spawn_service(ex, TaskDescription::fixed("server acceptor"), token, std::move(factory),
                       std::move(options));
}

}  // namespace oskel::net
