// A message whose bytes have all gone to the socket is reported written even when the peer's end
// of the stream is read before the write's completion is: the WebSocket layer would otherwise
// mark the stream failed on that read and report the finished write as aborted. The socket here
// is the test's own: its writes complete when the test says, its reads end the stream at once.

#include <gtest/gtest.h>

#include <boost/asio/append.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/net_test_support.h"
#include "transport/websockets/upgrade_stream.h"

namespace oskel::net {
namespace {

using boost::system::error_code;
using testing::run;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;

class GatedSocket {
 public:
  using executor_type = Executor;
  explicit GatedSocket(const Executor& ex) : ex_(ex), release_(ex, 1) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers&, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) {
          asio::post(
              ex_, asio::append(std::move(handler), error_code(asio::error::eof), std::size_t{0}));
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const std::size_t n = asio::buffer_size(buffers);
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, n](auto handler) {
          release_.async_receive([handler = std::move(handler), n](error_code) mutable {
            std::move(handler)(error_code{}, n);
          });
        },
        token);
  }
  // Lets the held write complete, all of its bytes written.
  void release_write() { release_.try_send(error_code{}); }

 private:
  Executor ex_;
  asio::experimental::concurrent_channel<void(error_code)> release_;
};

[[maybe_unused]] void teardown(boost::beast::role_type, GatedSocket&, error_code& ec) { ec = {}; }
[[maybe_unused]] void beast_close_socket(GatedSocket&) {}
template <class Handler>
void async_teardown(boost::beast::role_type, GatedSocket& s, Handler&& handler) {
  asio::post(s.get_executor(), asio::append(std::forward<Handler>(handler), error_code{}));
}

struct Outcome {
  error_code write;
  error_code read;
  bool read_before_write = false;
};

Task<Outcome> write_while_the_peer_goes_away() {
  const Executor ex = co_await asio::this_coro::executor;
  ws::stream<upgrade::UpgradeStream<GatedSocket>> stream(ex);
  // Open the stream as the acceptor does: its own 101 answer is discarded.
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  stream.next_layer().discard_writes(true);
  co_await stream.async_accept(request, asio::use_awaitable);
  stream.next_layer().discard_writes(false);

  Outcome outcome;
  bool written = false;
  asio::experimental::concurrent_channel<void(error_code)> both(ex, 2);
  stream.next_layer().begin_message_write();
  const std::string message = "the last word";
  stream.async_write(asio::buffer(message), [&](error_code ec, std::size_t) {
    outcome.write = ec;
    written = true;
    stream.next_layer().end_message_write();
    both.try_send(error_code{});
  });
  std::string into;
  auto buffer = asio::dynamic_buffer(into);
  stream.async_read(buffer, [&](error_code ec, std::size_t) {
    outcome.read = ec;
    outcome.read_before_write = !written;
    both.try_send(error_code{});
  });
  // The end of the stream has been read from the socket; only then is the write let through.
  co_await testing::sleep_for(std::chrono::milliseconds(50));
  stream.next_layer().next_layer().release_write();
  co_await both.async_receive(asio::use_awaitable);
  co_await both.async_receive(asio::use_awaitable);
  co_return outcome;
}

TEST(WriteRacingEndOfStreamTest, AWrittenMessageIsReportedWrittenAndTheEndIsReadAfter) {
  NetRuntime rt;
  const Outcome outcome = run(rt, write_while_the_peer_goes_away());
  EXPECT_FALSE(outcome.write) << outcome.write.message();
  EXPECT_TRUE(outcome.read);
  EXPECT_FALSE(outcome.read_before_write);
}

// A read held back behind a write that never ends leaves nothing behind when the context stops:
// its handler, which here owns the stream as a connection's reading coroutine does, goes with
// the context instead of staying in a cycle through the stream (the leak checker would report
// the stream, the socket and both handlers).
Task<void> hold_a_read_behind_a_write_that_never_ends() {
  const Executor ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<ws::stream<upgrade::UpgradeStream<GatedSocket>>>(ex);
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  stream->next_layer().discard_writes(true);
  co_await stream->async_accept(request, asio::use_awaitable);
  stream->next_layer().discard_writes(false);
  stream->next_layer().begin_message_write();
  static const std::string message = "never written";
  stream->async_write(asio::buffer(message), [stream](error_code, std::size_t) {});
  auto into = std::make_shared<boost::beast::flat_buffer>();
  stream->async_read(*into, [stream, into](error_code, std::size_t) {});
  // The end of the stream is read and held; the write stays pending.
  co_await testing::sleep_for(std::chrono::milliseconds(50));
}

TEST(WriteRacingEndOfStreamTest, AReadHeldWhenTheContextStopsIsDestroyedWithIt) {
  NetRuntime rt;
  run(rt, hold_a_read_behind_a_write_that_never_ends());
}

}  // namespace
}  // namespace oskel::net
