#pragma once

// Shared helpers of the transport's tests: a runtime, a way to run a coroutine on it from a test
// thread, captured events, metric deltas, loopback servers and self-made TLS identities.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "oskel/net/events.h"
#include "oskel/net/metrics.h"
#include "oskel/net/runtime.h"
#include "oskel/net/server/connection_server.h"
#include "oskel/net/transport/websockets/acceptor.h"
#include "oskel/net/transport/websockets/connector.h"
#include "oskel/net/util/sleep.h"

namespace oskel::net::testing {

using namespace std::chrono_literals;

// Runs `task` on a fresh strand of `rt` and waits for it; a task that takes longer than `limit`
// fails the test and stops the program (it would otherwise hang the suite).
template <class T>
T run(NetRuntime& rt, Task<T> task, std::chrono::milliseconds limit = 20s) {
  std::future<T> f = asio::co_spawn(rt.strand(), std::move(task), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a task on the network runtime did not end in time";
    std::fflush(nullptr);
    std::abort();
  }
  return f.get();
}

using net::sleep_for;

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// Every event emitted while it lives.
class EventCapture {
 public:
  EventCapture();
  ~EventCapture();
  std::vector<NetEvent> events() const;
  std::vector<NetEvent> with_template(std::string_view message_template) const;
  void clear();
};

// The values of all 23 metrics now, and what changed since.
class MetricSnapshot {
 public:
  MetricSnapshot();
  std::uint64_t delta(NetMetric m) const;

 private:
  std::array<std::uint64_t, NetMetrics::kSize> values_{};
};

// A distinct loopback address per call (127.0.x.y), so tests do not meet each other's
// listeners.
std::string next_loopback_address();

// A server of the tests' own handlers on a loopback address, run as the "server acceptor"
// service.
struct LoopbackServer {
  LoopbackServer(NetRuntime& rt, ConnectionServer server, std::string uri);
  ~LoopbackServer();
  std::string uri;  // ws://127.x.y.z:port or wss://
  CancellationToken token;
  std::shared_ptr<const ConnectionServer> server;  // the one the service runs
  std::optional<ServiceHandle> service;
};

// Binds a plain listener on a fresh loopback address (port chosen by the system) and returns the
// endpoint it is bound to, so that a server's factory can bind it again.
ListenEndpoint free_plain_endpoint();
// The same for a TLS endpoint with `identity`.
ListenEndpoint free_tls_endpoint(TlsIdentity identity);
std::string uri_of(const ListenEndpoint& endpoint, std::string_view scheme);

// A self-signed certificate for 127.0.0.1 with its key, written as PEM (for SSL_CERT_FILE) and
// packed into PFX files.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path cert_pem;
  std::filesystem::path pfx;         // modern encryption, password `password`
  std::filesystem::path legacy_pfx;  // RC2 and 3DES, password `password`
  std::filesystem::path cert_only_pfx;
  std::string password = "pfx-password";
};
const TestPki& test_pki();

// Sets SSL_CERT_FILE for its lifetime (or unsets it for an empty path).
class TrustStoreScope {
 public:
  explicit TrustStoreScope(const std::filesystem::path& pem);
  ~TrustStoreScope();

 private:
  std::optional<std::string> previous_;
};

}  // namespace oskel::net::testing

namespace oskel::net::testing {

// A blocking TCP client for bytes of the test's own choosing.
class RawSocket {
 public:
  static std::optional<RawSocket> connect(const SocketAddressV4& address);
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~RawSocket();

  bool write(std::string_view bytes);
  void shutdown_write();
  // Reads until `n` bytes arrived, the peer closed, or `limit` passed.
  std::string read(std::size_t n, std::chrono::milliseconds limit = 5s);
  // Reads until the peer closes (true) or `limit` passes (false).
  bool read_until_closed(std::string& out, std::chrono::milliseconds limit = 5s);

 private:
  explicit RawSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A client-to-server WebSocket frame (masked) with the given first byte (FIN, RSV, opcode).
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true);
// The opening request with `key`.
std::string opening_request(std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==");
// Reads one unmasked server frame: its first byte and payload; none when the stream ends.
std::optional<std::pair<std::uint8_t, std::string>> read_server_frame(
    RawSocket& s, std::chrono::milliseconds limit = 5s);

}  // namespace oskel::net::testing
