#pragma once

// The stream under every WebSocket: it passes everything through to the socket (plain or TLS),
// with two changes.
//
// While the acceptor has already written its own upgrade answer, it takes the answer the
// WebSocket layer writes when it opens the stream and discards it. So the peer sees exactly the
// 101 reply the acceptor wrote, byte for byte, and the WebSocket layer's state is that of a
// completed upgrade.
//
// While the worker writes a message, a read that ends in an error (the peer's end of the stream,
// a reset) is held back until that write is over. The WebSocket layer marks the whole stream
// failed on a read error and then reports a write in progress as aborted even when all of its
// bytes were already handed to the socket; a peer that answers and closes at once would make a
// message it has plainly received look unsent. Holding the error back lets the write finish with
// the socket's own verdict, and the read error is delivered right after.

#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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
  explicit UpgradeStream(Args&&... args)
      : next_(std::forward<Args>(args)...), hold_(next_.get_executor()) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // While set, writes are reported done without reaching the socket.
  void discard_writes(bool on) { discard_ = on; }

  // Around every message the worker writes: a read error that comes meanwhile waits for
  // `end_message_write`.
  void begin_message_write() { writing_ = true; }
  void end_message_write() {
    writing_ = false;
    if (!holding_) return;
    holding_ = false;
    hold_.cancel();
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          next_.async_read_some(
              b, ReadDone<std::decay_t<decltype(handler)>>{this, std::move(handler)});
        },
        token, buffers);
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
  // A held read waits on a timer that only `end_message_write` ends, so that the I/O context
  // owns the waiting handler: one kept in this stream would keep the reading coroutine, and with
  // it the stream itself, alive in a cycle that nothing destroys when the context shuts down
  // while a write is still pending.
  template <class Handler>
  struct HeldRead {
    Handler handler;
    boost::system::error_code error;
    std::size_t bytes = 0;

    using executor_type = asio::associated_executor_t<Handler, typename Next::executor_type>;
    using allocator_type = asio::associated_allocator_t<Handler>;
    executor_type executor;
    executor_type get_executor() const noexcept { return executor; }
    allocator_type get_allocator() const noexcept {
      return asio::get_associated_allocator(handler);
    }

    // Whatever ends the wait, the read completes with its own result.
    void operator()(boost::system::error_code) { std::move(handler)(error, bytes); }
  };

  // Completes a read, or holds it back when it failed while a message is being written. It
  // keeps the caller's executor, allocator and cancellation slot.
  template <class Handler>
  struct ReadDone {
    UpgradeStream* stream;
    Handler handler;

    using executor_type = asio::associated_executor_t<Handler, typename Next::executor_type>;
    executor_type get_executor() const noexcept {
      return asio::get_associated_executor(handler, stream->next_.get_executor());
    }
    using allocator_type = asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
      return asio::get_associated_allocator(handler);
    }
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return asio::get_associated_cancellation_slot(handler);
    }

    void operator()(boost::system::error_code ec, std::size_t n) {
      if (ec && stream->writing_) {
        stream->holding_ = true;
        stream->hold_.expires_at(std::chrono::steady_clock::time_point::max());
        auto executor = get_executor();
        stream->hold_.async_wait(HeldRead<Handler>{std::move(handler), ec, n, std::move(executor)});
        return;
      }
      std::move(handler)(ec, n);
    }
  };

  Next next_;
  bool discard_ = false;
  bool writing_ = false;
  bool holding_ = false;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, executor_type>
      hold_;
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
