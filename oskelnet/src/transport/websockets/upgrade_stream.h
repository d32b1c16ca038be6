#pragma once

// The stream under an accepted WebSocket: it passes everything through to the socket (plain or
// TLS), except that, while the acceptor has already written its own upgrade answer, it takes
// the answer the WebSocket layer writes when it opens the stream and discards it. So the peer
// sees exactly the 101 reply the acceptor wrote, byte for byte, and the WebSocket layer's state
// is that of a completed upgrade.

#include <cstddef>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace oskel::net::upgrade {

namespace asio = boost::asio;

template <class Next>
class UpgradeStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit UpgradeStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // While set, writes are reported done without reaching the socket.
  void discard_writes(bool on) { discard_ = on; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!discard_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          asio::post(
              next_.get_executor(),
              asio::append(std::move(handler), boost::system::error_code{}, asio::buffer_size(b)));
        },
        token, buffers);
  }

 private:
  Next next_;
  bool discard_ = false;
};

template <class Next>
void teardown(boost::beast::role_type role, UpgradeStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, UpgradeStream<Next>& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace oskel::net::upgrade
