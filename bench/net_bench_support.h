#pragma once

// What the transport's benchmarks share: a free port on 127.0.0.1, a loopback connection server
// and a way to run a coroutine on the runtime from the benchmark thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>

#include "oskel/net/runtime.h"
#include "oskel/net/server/connection_server.h"

namespace oskel::net::bench {

inline std::uint16_t free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

template <class T>
T run(NetRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.strand(), std::move(task), asio::use_future).get();
}

// A connection server on 127.0.0.1 with `handlers`, run as the acceptor service while it lives.
class LoopbackServer {
 public:
  LoopbackServer(NetRuntime& rt, AuthenticationKey key, std::vector<ConnectionHandler> handlers) {
    port_ = free_port();
    const ListenEndpoint endpoint = ListenEndpoint::plain(SocketAddressV4{0x7F000001, port_});
    ConnectionServer server =
        ConnectionServer::for_endpoint(endpoint, std::move(key), 0x5E, token_);
    for (ConnectionHandler& h : handlers) {
      std::string name = h.name;
      server = std::move(server).add_handler(std::move(name), std::move(h));
    }
    service_.emplace(start_server_acceptor_service(
        rt.strand(), std::make_shared<const ConnectionServer>(std::move(server)), token_));
  }
  ~LoopbackServer() {
    token_.cancel();
    if (auto join = service_->take_join()) join->wait_blocking(std::chrono::seconds(5));
  }
  std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::uint16_t port_ = 0;
  CancellationToken token_;
  std::optional<ServiceHandle> service_;
};

}  // namespace oskel::net::bench
