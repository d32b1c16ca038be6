// Complete connection handshakes per second over loopback (connect, WebSocket upgrade, challenge,
// request, verdict and every Argon2id hash they run: the client's signature, the server's check,
// the server's proof and the client's check of it), beside the same four Argon2id computations
// alone, in the same run. Both report items (handshakes) per second.

#include <benchmark/benchmark.h>

#include <thread>

#include "net_bench_support.h"
#include "oskel/net/client/open_connection.h"
#include "oskel/net/connection/handshake.h"

namespace oskel::net {
namespace {

const AuthenticationKey kKey(std::string_view("benchmark-cluster-key"));

Task<Result<void>> done_at_once(Connection) { co_return Result<void>{}; }

void BM_CompleteHandshakes(benchmark::State& state) {
  NetRuntime rt(NetRuntime::Options{2, 2});
  bench::LoopbackServer server(rt, kKey, {ConnectionHandler{"edges", done_at_once}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the listener binds
  const WebSocketConnector connector(kOperationTimeout, CancellationToken(), false);
  const std::string uri = server.uri();
  for (auto _ : state) {
    Result<Connection> c = bench::run(rt, open_connection(connector, uri, "edges", kKey, 0xC1));
    if (!c) {
      state.SkipWithError(c.error().full_message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompleteHandshakes)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_HandshakeArgon2Alone(benchmark::State& state) {
  std::string nonce = *make_nonce();
  const std::vector<std::uint8_t> nonce_bytes(nonce.begin(), nonce.end());
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      Result<std::string> s = compute_handshake_signature(kKey.bytes(), nonce_bytes, 0xC1 + i);
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeArgon2Alone)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace oskel::net

BENCHMARK_MAIN();
