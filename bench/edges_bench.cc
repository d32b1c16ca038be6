// Row bytes per second over one edge between two nodes on loopback: a producer thread fills a
// local channel, the node's edges client sends its rows as payloads paced by readiness events,
// the other node's edges server puts them into the consumer's port channel, which a consumer
// thread drains. Beside it, the same number of bytes over a plain loopback TCP stream, in the
// same run. Both report bytes per second (the rows' data-frame bytes).
//
// The producer's rows are made before the clock starts (as the TCP stream's bytes are), so that
// the figure is the edge's: the hand-over into the local channel, encoding, both network hops,
// decoding and delivery into the consumer's port. BM_EdgeRowsMadeWhileSending keeps the making
// of each row in the producer's loop, for comparison with earlier figures. The nodes' connection
// is opened before the clock starts, as the TCP stream's is. BM_PlainTcpPacedEdgeFloor is the
// least any edge can take for the same rows (see there), when a payload is decoded once it has
// arrived whole; BM_PlainTcpPacedEdgeFloorDecodingOnArrival the least when it is decoded as it
// arrives. The BM_WebSocketLibraryPaced runs are the WebSocket library's own pair of streams
// under the same pacing, with and without the rows' decoding: what the library leaves an edge.
//
//   taskset -c 5 build/release/bench/edges_bench

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "net_bench_support.h"
#include "oskel/oskel/cluster/protocol/edges/edge_payload.h"
#include "oskel/oskel/cluster/protocol/edges/edges_client.h"
#include "oskel/oskel/cluster/protocol/edges/edges_server.h"
#include "oskel/runtime/channel/registry.h"
#include "oskel/value/json/dataframe.h"

namespace oskel::cluster::edges {
namespace {

namespace asio = boost::asio;
using runtime::RuntimeExecutionContext;
using tcp = asio::ip::tcp;

constexpr int kRows = 200'000;
const net::AuthenticationKey kKey(std::string_view("benchmark-edges-key"));

// The process's processor time and voluntary context switches so far: the edge's figures beside
// its wall time, less at the mercy of a loaded machine than the wall time is.
struct Usage {
  double cpu_ms = 0;
  double switches = 0;
};
Usage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(u.ru_utime) + ms(u.ru_stime), static_cast<double>(u.ru_nvcsw)};
}

// BENCH_ROW_BYTES=N pads each row's text to N bytes (rows of about 100 bytes otherwise), for the
// figures' dependence on the row size: a payload holds at most 1,000 rows whatever their size.
std::size_t row_text_bytes() {
  static const std::size_t n = [] {
    const char* v = std::getenv("BENCH_ROW_BYTES");
    return v == nullptr ? std::size_t{0} : static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
  }();
  return n;
}

queries::PortRow bench_row(int i) {
  std::string text = "event " + std::to_string(i) +
                     " with a payload of about a hundred bytes of text in it, "
                     "padded to size.......";
  if (text.size() < row_text_bytes()) text.resize(row_text_bytes(), '.');
  queries::PortRow row;
  row.push_back(value::Value::string(text).to_owned());
  return row;
}

std::uint64_t row_bytes_total() {
  std::uint64_t total = 0;
  for (int i = 0; i < kRows; ++i) {
    std::string out;
    const queries::PortRow row = bench_row(i);
    value::dataframe_write_row(row, out);
    total += out.size();
  }
  return total;
}

void run_edge_rows(benchmark::State& state, bool made_ahead) {
  net::NetRuntime server_rt(net::NetRuntime::Options{2, 2});
  net::NetRuntime client_rt(net::NetRuntime::Options{2, 2});
  auto server_network = std::make_shared<EdgeNetwork>();
  net::bench::LoopbackServer server(server_rt, kKey, {edges_server(server_network)});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto cluster = std::make_shared<ClusterState>(runtime::WeakNamespace{});
  cluster->upsert_node(7, server.uri());
  auto client_network = std::make_shared<EdgeNetwork>();
  runtime::CancellationToken token;
  ClientSettings settings{kKey, 2,
                          net::WebSocketConnector(net::Timeout::seconds(10), token, false)};
  asio::co_spawn(client_rt.strand(), run_edge_dispatcher(client_network, cluster, settings, token),
                 asio::detached);
  const std::uint64_t bytes = row_bytes_total();
  u128 port = 1000;
  // One edge carrying `made` (or rows made on the way when it is empty) from a producer thread to
  // a consumer on the other node; the number of rows that arrived.
  const auto run_edge = [&](std::vector<queries::PortRow>& made, int rows) {
    ++port;
    // The consumer's port on the server node.
    RuntimeExecutionContext consumer = RuntimeExecutionContext::standalone();
    (void)runtime::ChannelRegistry::register_channel<queries::PortRow>(consumer, port, false, 1000,
                                                                       1);
    auto in = runtime::ChannelRegistry::lookup_sender<queries::PortRow>(consumer, port, 0);
    server_network->incoming_edge(IncomingEdge{std::move(*in), consumer, {port, 0}, 1, {}});
    auto drain = *runtime::ChannelRegistry::lookup_receiver<queries::PortRow>(consumer, port);
    // The producer's local channel on the client node.
    RuntimeExecutionContext producer = RuntimeExecutionContext::standalone();
    (void)runtime::ChannelRegistry::register_channel<queries::PortRow>(producer, 1, false, 1000, 1);
    auto out = *runtime::ChannelRegistry::lookup_sender<queries::PortRow>(producer, 1, 0);
    client_network->begin_outgoing_edge(
        producer, *runtime::ChannelRegistry::lookup_receiver<queries::PortRow>(producer, 1), 7,
        {port, 0}, 1, 1000);
    std::thread t([&out, &made, rows] {
      for (int i = 0; i < rows; ++i) {
        if (!out.send(made.empty() ? bench_row(i) : std::move(made[static_cast<std::size_t>(i)]),
                      128)) {
          return;
        }
      }
      (void)out.complete();
    });
    std::uint64_t n = 0;
    for (;;) {
      auto next = drain.poll_next();
      if (!next || !*next) break;
      ++n;
    }
    t.join();
    return n;
  };
  // The connection between the nodes is opened (and its handshake's key stretching done) by a
  // first short edge, before the clock starts, as the TCP stream's connection is.
  std::vector<queries::PortRow> made;
  if (run_edge(made, 10) != 10) {
    state.SkipWithError("rows were lost");
    return;
  }
  Usage spent;
  for (auto _ : state) {
    if (made_ahead) {
      state.PauseTiming();
      made.clear();
      made.reserve(kRows);
      for (int i = 0; i < kRows; ++i) made.push_back(bench_row(i));
      state.ResumeTiming();
    }
    const Usage start = usage_now();
    const std::uint64_t n = run_edge(made, kRows);
    const Usage end = usage_now();
    spent.cpu_ms += end.cpu_ms - start.cpu_ms;
    spent.switches += end.switches - start.switches;
    if (n != static_cast<std::uint64_t>(kRows)) {
      state.SkipWithError("rows were lost");
      break;
    }
  }
  token.cancel();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  const double runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["cpu_ms"] = spent.cpu_ms / runs;
  state.counters["vcsw"] = spent.switches / runs;
}

void BM_EdgeRowsOverLoopback(benchmark::State& state) { run_edge_rows(state, true); }
void BM_EdgeRowsMadeWhileSending(benchmark::State& state) { run_edge_rows(state, false); }

// Two ends of one plain loopback TCP connection.
struct LoopbackPair {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  tcp::socket client{ctx};
  tcp::socket peer{ctx};

  // `no_delay` for the paced streams, whose every write is awaited by a reply.
  explicit LoopbackPair(bool no_delay = false) {
    client.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
    if (no_delay) {
      client.set_option(tcp::no_delay(true));
      peer.set_option(tcp::no_delay(true));
    }
  }
};

// One full payload body: 1,000 rows.
std::string payload_body() {
  std::string body;
  for (int i = 0; i < 1000; ++i) value::dataframe_write_row(bench_row(i), body);
  return body;
}

void BM_PlainTcpSameBytes(benchmark::State& state) {
  const std::uint64_t bytes = row_bytes_total();
  LoopbackPair pair;
  tcp::socket& client = pair.client;
  tcp::socket& peer = pair.peer;
  // The rows' bytes in writes of about one payload each (1000 rows).
  const std::string chunk = payload_body();
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<char> buf(1 << 20);
      std::uint64_t got = 0;
      while (got < bytes) {
        boost::system::error_code ec;
        const std::size_t n = peer.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got += n;
      }
    });
    std::uint64_t sent = 0;
    while (sent < bytes) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      asio::write(client, asio::buffer(chunk.data(), n));
      sent += n;
    }
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

// The same bytes over a plain loopback TCP stream paced as an edge is: one payload of 1,000 rows
// in flight, each answered by a 24-byte reply before the next is written. The floor that the
// pacing alone leaves an edge, without framing, encoding or decoding.
void BM_PlainTcpOnePayloadInFlight(benchmark::State& state) {
  const std::uint64_t bytes = row_bytes_total();
  LoopbackPair pair(true);
  tcp::socket& client = pair.client;
  tcp::socket& peer = pair.peer;
  const std::string chunk = payload_body();
  for (auto _ : state) {
    std::thread reader([&] {
      std::vector<char> buf(chunk.size());
      std::array<char, 24> reply{};
      std::uint64_t got = 0;
      while (got < bytes) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - got));
        boost::system::error_code ec;
        asio::read(peer, asio::buffer(buf.data(), want), ec);
        if (ec) break;
        got += want;
        asio::write(peer, asio::buffer(reply), ec);
        if (ec) break;
      }
    });
    std::uint64_t sent = 0;
    std::array<char, 24> reply{};
    while (sent < bytes) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      asio::write(client, asio::buffer(chunk.data(), n));
      asio::read(client, asio::buffer(reply));
      sent += n;
    }
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

// XORs `bytes` with the 4-byte WebSocket masking key, eight bytes at a time.
void apply_mask(char* bytes, std::size_t n, std::uint32_t key) {
  const std::uint64_t wide = std::uint64_t{key} << 32 | key;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    w ^= wide;
    std::memcpy(bytes + i, &w, 8);
  }
  for (; i < n; ++i) bytes[i] ^= static_cast<char>(key >> (8 * (i % 4)));
}

// The rows of one payload decoded as its bytes arrive: each call decodes the rows that lie
// whole within the first `available` bytes of `body` and were not decoded before.
class RowsOnArrival {
 public:
  // Where each row of `body` ends, as a decoder reading the rows' lengths would find them.
  explicit RowsOnArrival(const std::string& body) {
    std::vector<std::string_view> slices;
    (void)split_edge_rows(body, 1, slices);
    ends_.reserve(slices.size());
    for (std::string_view v : slices) {
      ends_.push_back(static_cast<std::size_t>(v.data() + v.size() - body.data()));
    }
  }
  // Starts the next payload.
  void restart() { next_row_ = decoded_to_ = 0; }
  // False when a row did not decode.
  bool take(const char* body, std::size_t available, std::vector<queries::PortRow>& rows) {
    std::size_t last = next_row_;
    while (last < ends_.size() && ends_[last] <= available) ++last;
    if (last == next_row_) return true;
    const std::size_t to = ends_[last - 1];
    const bool decoded = static_cast<bool>(
        decode_edge_rows(std::string_view(body + decoded_to_, to - decoded_to_), 1, rows));
    decoded_to_ = to;
    next_row_ = last;
    return decoded;
  }

 private:
  std::vector<std::size_t> ends_;
  std::size_t next_row_ = 0;
  std::size_t decoded_to_ = 0;
};

// The least that the edge protocol itself puts on each round, over a plain loopback TCP stream
// between two threads blocked in reads (no event loop, no queue, no hand-off between threads):
// one payload of 1,000 rows in flight; the sending side's WebSocket frame (a 14-byte head and
// the masked bytes) made before the previous payload's readiness event is awaited, so that only
// its write is on the round's path; the receiving side unmasks the frame and decodes its rows
// into port rows, the work that must end before the readiness event may go, then writes that
// event as a 26-byte frame. The rows' storage is given back off the round's path. An edge whose
// WebSocket layer unmasks a message before handing it on cannot go faster than this on the same
// machine; the edge's figure over this one is what the implementation adds (event loops, queues
// and wake-ups between threads, the WebSocket layer's buffers).
//
// With `on_arrival` the receiving side decodes the rows while the payload arrives: after each
// read it unmasks the bytes read (eight at a time, so that the key stays in step) and decodes
// the rows that are whole by then, so that only the last read's rows are left when the frame
// ends: what an edge could reach if its transport handed a message's bytes on as they arrive
// rather than the message whole.
void run_paced_floor(benchmark::State& state, bool on_arrival) {
  LoopbackPair pair(true);
  tcp::socket& client = pair.client;
  tcp::socket& peer = pair.peer;
  // Whole payloads of 1,000 rows, as many as the edge's run sends.
  const std::string body = payload_body();
  RowsOnArrival arrival(body);
  constexpr int kPayloads = kRows / 1000;
  constexpr std::size_t kHead = 14;
  constexpr std::uint32_t kKey = 0x5A3C96E1u;
  std::string framed(kHead + body.size(), '\0');
  const auto frame = [&] {
    const std::uint64_t n = body.size();
    framed[0] = static_cast<char>(0x82);
    framed[1] = static_cast<char>(0x80 | 127);
    for (int b = 0; b < 8; ++b) framed[2 + b] = static_cast<char>(n >> (56 - 8 * b));
    std::memcpy(framed.data() + 10, &kKey, 4);
    std::memcpy(framed.data() + kHead, body.data(), body.size());
    apply_mask(framed.data() + kHead, body.size(), kKey);
  };
  // One payload read into `buf`, unmasked and decoded into `rows`; false when a read failed or
  // a row did not decode.
  const auto receive_whole = [&](std::string& buf, std::vector<queries::PortRow>& rows) {
    boost::system::error_code ec;
    asio::read(peer, asio::buffer(buf), ec);
    if (ec) return false;
    apply_mask(buf.data() + kHead, body.size(), kKey);
    return static_cast<bool>(decode_edge_rows(std::string_view(buf).substr(kHead), 1, rows));
  };
  const auto receive_on_arrival = [&](std::string& buf, std::vector<queries::PortRow>& rows) {
    std::size_t got = 0;
    std::size_t unmasked = 0;
    arrival.restart();
    while (got < buf.size()) {
      boost::system::error_code ec;
      got += peer.read_some(asio::buffer(buf.data() + got, buf.size() - got), ec);
      if (ec) return false;
      if (got <= kHead) continue;
      std::size_t upto = got - kHead;
      if (upto != body.size()) upto &= ~std::size_t{7};
      if (upto > unmasked) {
        apply_mask(buf.data() + kHead + unmasked, upto - unmasked, kKey);
        unmasked = upto;
      }
      if (!arrival.take(buf.data() + kHead, unmasked, rows)) return false;
    }
    return true;
  };
  bool decoded_all = true;
  for (auto _ : state) {
    std::thread reader([&] {
      std::string buf(kHead + body.size(), '\0');
      std::array<char, 26> ready{};
      ready[0] = static_cast<char>(0x82);
      ready[1] = 24;
      std::vector<queries::PortRow> rows;
      rows.reserve(1000);
      for (int p = 0; p < kPayloads; ++p) {
        boost::system::error_code ec;
        const bool received = on_arrival ? receive_on_arrival(buf, rows) : receive_whole(buf, rows);
        if (!received || rows.size() != 1000) {
          decoded_all = false;
          // The sender is waiting for a readiness event: end its wait.
          peer.shutdown(tcp::socket::shutdown_both, ec);
          break;
        }
        asio::write(peer, asio::buffer(ready), ec);
        if (ec) break;
        // Given back while the next payload is on its way.
        rows.clear();
      }
    });
    std::array<char, 26> ready{};
    frame();
    for (int p = 0; p < kPayloads; ++p) {
      boost::system::error_code ec;
      asio::write(client, asio::buffer(framed), ec);
      // The next frame is made while this payload is on its way.
      if (p + 1 < kPayloads) frame();
      asio::read(client, asio::buffer(ready), ec);
      if (ec) break;
    }
    reader.join();
    if (!decoded_all) {
      state.SkipWithError("a payload did not decode");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size()) * kPayloads * state.iterations());
}

void BM_PlainTcpPacedEdgeFloor(benchmark::State& state) { run_paced_floor(state, false); }
void BM_PlainTcpPacedEdgeFloorDecodingOnArrival(benchmark::State& state) {
  run_paced_floor(state, true);
}

// The WebSocket library alone, paced as an edge is: a client stream writes one payload body of
// 1,000 rows as one binary message (the transport's frame and message settings, no delay for
// small segments) and waits for a 24-byte reply, which a server stream on the other runtime
// sends once it has read the message and, in the decoding variants, decoded its rows into port
// rows: once the message is whole, or read by read as it arrives. No queues, no tasks beside the
// two streams' own. The edge's figure over this one is what the node adds to the library; this
// one over the plain TCP stream's is what the library itself leaves.
namespace beast = boost::beast;

enum class ServerDecode { kNone, kWhole, kOnArrival };

net::Task<void> beast_paced_server(tcp::acceptor* acceptor, ServerDecode decode,
                                   RowsOnArrival* arrival, bool* decoded_all) {
  std::unique_ptr<net::bench::BeastStream> stream = co_await net::bench::beast_accept(*acceptor);
  if (!stream) co_return;
  net::bench::BeastStream& ws = *stream;
  const std::array<char, 24> reply{};
  std::vector<queries::PortRow> rows;
  rows.reserve(1000);
  // One buffer for every message: its room is kept from one to the next.
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    if (decode == ServerDecode::kOnArrival) {
      // The message's bytes as they come, its whole rows decoded after each read.
      arrival->restart();
      do {
        auto [read_error, n] =
            co_await ws.async_read_some(buffer, 256 * 1024, asio::as_tuple(asio::use_awaitable));
        if (read_error) co_return;
        (void)n;
        const char* bytes = static_cast<const char*>(buffer.data().data());
        if (!arrival->take(bytes, buffer.size(), rows)) *decoded_all = false;
      } while (!ws.is_message_done());
      if (rows.size() != 1000) *decoded_all = false;
      rows.clear();
    } else {
      auto [read_error, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      if (decode == ServerDecode::kWhole) {
        const std::string_view body(static_cast<const char*>(buffer.data().data()), n);
        if (!decode_edge_rows(body, 1, rows) || rows.size() != 1000) *decoded_all = false;
        rows.clear();
      }
    }
    auto [write_error, w] =
        co_await ws.async_write(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
    (void)w;
  }
}

net::Task<bool> beast_paced_payloads(net::bench::BeastStream* ws, const std::string* body,
                                     int payloads) {
  beast::flat_buffer reply;
  for (int p = 0; p < payloads; ++p) {
    auto [write_error, w] =
        co_await ws->async_write(asio::buffer(*body), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return false;
    auto [read_error, r] = co_await ws->async_read(reply, asio::as_tuple(asio::use_awaitable));
    if (read_error || r != 24) co_return false;
    reply.consume(r);
    (void)w;
  }
  co_return true;
}

void run_beast_paced(benchmark::State& state, ServerDecode decode) {
  net::NetRuntime server_rt(net::NetRuntime::Options{2, 2});
  net::NetRuntime client_rt(net::NetRuntime::Options{2, 2});
  const std::uint16_t port = net::bench::free_port();
  tcp::acceptor acceptor(server_rt.strand(), {asio::ip::make_address_v4("127.0.0.1"), port});
  const std::string body = payload_body();
  RowsOnArrival arrival(body);
  bool decoded_all = true;
  asio::co_spawn(server_rt.strand(),
                 beast_paced_server(&acceptor, decode, &arrival, &decoded_all), asio::detached);
  auto ws = net::bench::run(client_rt, net::bench::beast_connect(port));
  constexpr int kPayloads = kRows / 1000;
  for (auto _ : state) {
    if (!net::bench::run(client_rt, beast_paced_payloads(ws.get(), &body, kPayloads)) ||
        !decoded_all) {
      state.SkipWithError("a payload was not answered or did not decode");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size()) * kPayloads * state.iterations());
  ws.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void BM_WebSocketLibraryPaced(benchmark::State& state) {
  run_beast_paced(state, ServerDecode::kNone);
}
void BM_WebSocketLibraryPacedDecoded(benchmark::State& state) {
  run_beast_paced(state, ServerDecode::kWhole);
}
void BM_WebSocketLibraryPacedDecodedOnArrival(benchmark::State& state) {
  run_beast_paced(state, ServerDecode::kOnArrival);
}

// The receiving node's decoding of one full payload body (1,000 rows) into owned port rows, and
// the same through the general data-frame reader (each row read into borrowed values, then each
// value copied), for the share of a round trip that decoding takes.

void BM_DecodePayloadRows(benchmark::State& state) {
  const std::string body = payload_body();
  std::vector<queries::PortRow> rows;
  rows.reserve(1000);
  for (auto _ : state) {
    rows.clear();
    if (!decode_edge_rows(body, 1, rows) || rows.size() != 1000) {
      state.SkipWithError("the body did not decode");
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size()) * state.iterations());
  state.SetItemsProcessed(1000 * state.iterations());
}

void BM_DecodePayloadRowsByTheGeneralReader(benchmark::State& state) {
  const std::string body = payload_body();
  value::DataFrameRowReader reader;
  for (auto _ : state) {
    std::vector<std::string_view> slices;
    (void)split_edge_rows(body, 1, slices);
    std::vector<queries::PortRow> rows;
    rows.reserve(1000);
    for (std::string_view row : slices) {
      reader.values.clear();
      value::TapePool::Cursor cursor = reader.pool.cursor();
      auto values = value::dataframe_read_row(row, cursor, reader.values);
      if (!values) break;
      queries::PortRow owned;
      owned.reserve(values->size());
      for (const value::Value& v : *values) owned.push_back(v.to_owned());
      rows.push_back(std::move(owned));
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size()) * state.iterations());
  state.SetItemsProcessed(1000 * state.iterations());
}

BENCHMARK(BM_EdgeRowsOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTcpSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTcpOnePayloadInFlight)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTcpPacedEdgeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTcpPacedEdgeFloorDecodingOnArrival)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebSocketLibraryPaced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebSocketLibraryPacedDecoded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebSocketLibraryPacedDecodedOnArrival)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EdgeRowsMadeWhileSending)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePayloadRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodePayloadRowsByTheGeneralReader)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oskel::cluster::edges

BENCHMARK_MAIN();
