#pragma once

// What the transport's benchmarks share: a free port on 127.0.0.1, a loopback connection server,
// a way to run a coroutine on the runtime from the benchmark thread, and the plain WebSocket
// library's streams set up as the transport sets up its own.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <memory>
#include <string>

#include "oskel/net/runtime.h"
#include "oskel/net/server/connection_server.h"
#include "oskel/net/transport/websockets/transport_connection.h"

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

using BeastStream = boost::beast::websocket::stream<asio::ip::tcp::socket>;

// The transport's frame size and message limit, binary messages.
template <class Stream>
void configure_beast(Stream& ws) {
  ws.auto_fragment(true);
  ws.write_buffer_bytes(kMaxFrameBytes);
  ws.read_message_max(kMaxMessageBytes);
  ws.binary(true);
}

// A plain WebSocket client stream to 127.0.0.1:`port`, with no delay for small segments as the
// transport's connections have.
inline Task<std::unique_ptr<BeastStream>> beast_connect(std::uint16_t port) {
  auto ws = std::make_unique<BeastStream>(co_await asio::this_coro::executor);
  co_await boost::beast::get_lowest_layer(*ws).async_connect(
      {asio::ip::make_address_v4("127.0.0.1"), port}, asio::use_awaitable);
  ws->next_layer().set_option(asio::ip::tcp::no_delay(true));
  configure_beast(*ws);
  co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
  co_return ws;
}

// The server stream of the next connection `acceptor` takes, set up as `beast_connect`'s; null
// when the accept or the WebSocket handshake fails.
inline Task<std::unique_ptr<BeastStream>> beast_accept(asio::ip::tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  auto ws = std::make_unique<BeastStream>(std::move(socket));
  ws->next_layer().set_option(asio::ip::tcp::no_delay(true));
  configure_beast(*ws);
  auto [accept_error] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
  if (accept_error) co_return nullptr;
  co_return ws;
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
