// 1 MiB binary messages over one established connection, sent and echoed back (each iteration
// is one round trip: 2 MiB over loopback), beside a plain Beast WebSocket echo pair on loopback
// with the same frame and message settings, in the same run. Both report bytes per second.

#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "net_bench_support.h"
#include "oskel/net/client/open_connection.h"
#include "oskel/net/transport/websockets/transport_connection.h"

namespace oskel::net {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::size_t kMessageBytes = 1 << 20;
const AuthenticationKey kKey(std::string_view("benchmark-cluster-key"));

// A failed receive or send ends the handler with success, so a client that goes away counts as an
// ordinary end of the connection.
Task<Result<void>> echo(Connection c) {
  for (;;) {
    Result<Message> m = co_await c.receive();
    if (!m) co_return Result<void>{};
    Result<void> sent = co_await c.send(std::move(*m));
    if (!sent) co_return Result<void>{};
  }
}

// Sends the next message only after the previous echo has arrived, so one message is in flight at
// a time. The reply is checked by size, not by content.
Task<bool> round_trips(Connection* c, Payload payload, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    Result<void> sent = co_await c->send(Message::binary(payload));
    if (!sent) co_return false;
    Result<Message> back = co_await c->receive();
    if (!back || back->size() != kMessageBytes) co_return false;
  }
  co_return true;
}

void BM_ConnectionEcho1MiB(benchmark::State& state) {
  // Declaration order matters: the connection is destroyed first, then the server, whose
  // destructor cancels and waits for its service while the runtime still exists.
  NetRuntime rt(NetRuntime::Options{2, 2});
  bench::LoopbackServer server(rt, kKey, {ConnectionHandler{"edges", echo}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const WebSocketConnector connector(kOperationTimeout, CancellationToken(), false);
  Result<Connection> c =
      bench::run(rt, open_connection(connector, server.uri(), "edges", kKey, 0xC1));
  if (!c) {
    state.SkipWithError(c.error().full_message().c_str());
    return;
  }
  // Built once outside the timed loop; the copies of this pointer handed to the coroutine share
  // one string.
  const Payload payload = std::make_shared<const std::string>(kMessageBytes, 'p');
  for (auto _ : state) {
    // Each iteration also pays for one coroutine spawn and one blocking wait on its future; the
    // Beast benchmark pays the same, so the two stay comparable.
    if (!bench::run(rt, round_trips(&*c, payload, 1))) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  // Both directions count: 10 iterations report 10 * 2 * 1,048,576 = 20,971,520 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kMessageBytes));
}
// Real time is needed because the benchmark thread mostly blocks while the runtime's threads do
// the work.
BENCHMARK(BM_ConnectionEcho1MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The Beast pair: the same frame size and message limit and, like the transport's connections,
// no delay for small segments; an echo server coroutine and a client coroutine on their own
// two-thread context.
Task<void> beast_echo_server(tcp::acceptor* acceptor) {
  // Takes a single connection, then serves it until a read or write fails.
  std::unique_ptr<bench::BeastStream> stream = co_await bench::beast_accept(*acceptor);
  if (!stream) co_return;
  bench::BeastStream& ws = *stream;
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    auto [write_error, w] =
        co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
    // Must follow the write, which sends from this same memory. Without it the next read would
    // append to the old message, and the second echo would be 2 MiB.
    buffer.consume(n);
    (void)w;
  }
}

Task<bool> beast_round_trips(bench::BeastStream* ws, const std::string* payload,
                             std::int64_t n) {
  beast::flat_buffer buffer;
  for (std::int64_t i = 0; i < n; ++i) {
    auto [write_error, w] =
        co_await ws->async_write(asio::buffer(*payload), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return false;
    auto [read_error, r] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (read_error || r != kMessageBytes) co_return false;
    buffer.consume(r);
    (void)w;
  }
  co_return true;
}

void BM_BeastEcho1MiB(benchmark::State& state) {
  NetRuntime rt(NetRuntime::Options{2, 1});
  const std::uint16_t port = bench::free_port();
  // This constructor already binds and listens, so the client can connect without a pause even
  // before the echo coroutine reaches its accept.
  tcp::acceptor acceptor(rt.strand(), {asio::ip::make_address_v4("127.0.0.1"), port});
  asio::co_spawn(rt.strand(), beast_echo_server(&acceptor), asio::detached);
  auto ws = bench::run(rt, bench::beast_connect(port));
  const std::string payload(kMessageBytes, 'p');
  for (auto _ : state) {
    if (!bench::run(rt, beast_round_trips(ws.get(), &payload, 1))) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * kMessageBytes));
  // Dropping the client stream closes its socket, which makes the server's pending read fail and
  // its coroutine return; the pause gives it time to do so while the acceptor and runtime still
  // exist.
  ws.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
BENCHMARK(BM_BeastEcho1MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace oskel::net

BENCHMARK_MAIN();
