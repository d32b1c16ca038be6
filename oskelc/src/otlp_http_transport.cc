#include "otlp_http_transport.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "oskel/std/u128.h"
#include "oskel/value/value/date_time.h"

namespace oskel::c {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The statuses with which a collector says it cannot take the batch for now.
bool retryable_status(unsigned status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// What ends a request on a connection that the collector closed while it was kept for the next
// one: nothing of the request was taken, so it goes once more on a new connection.
bool closed_meanwhile(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// The one connection that every request to the same peer reuses.
std::string peer_of(const HttpTarget& t) {
  return std::string(t.tls ? "https " : "http ") + t.host + " " + t.port;
}

std::optional<unsigned> digits_value(std::string_view text) {
  const auto v = parse_u128(text);
  if (!v || *v > ~0u) return std::nullopt;
  return static_cast<unsigned>(*v);
}

}  // namespace

// The loop runs on the sending thread only, one operation at a time; the stream's expiry ends
// every operation at the request's deadline, and `stop` reaches the loop by posting to it.
struct OtlpHttpTransport::Connection {
  asio::io_context io;
  std::optional<asio::ssl::context> tls_context;  // made with the first https connection
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  std::string peer;  // of the open connection; empty when none is open
  beast::flat_buffer buffer;
  std::atomic<bool> stopped{false};
  std::chrono::milliseconds timeout;

  explicit Connection(std::chrono::milliseconds t) : timeout(t) {}

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // Ends the operation in progress (it completes with an error); the streams stay for it.
  void close_socket() {
    beast::error_code ignored;
    if (plain) plain->socket().close(ignored);
    if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
  }

  // Drops the connection; the next request opens a new one.
  void discard() {
    close_socket();
    io.restart();
    io.poll();  // the completions the closed streams still owe
    plain.reset();
    secure.reset();
    peer.clear();
    buffer.clear();
  }

  // Runs the loop until `done()` holds. False when the loop ran out of work first, which no
  // operation in progress allows.
  template <class Done>
  bool run_until(Done&& done) {
    io.restart();
    while (!done()) {
      if (io.run_one() == 0) return false;
    }
    io.poll();  // what the operation left ready (its timer's cancellation)
    return true;
  }

  std::string describe(const beast::error_code& ec) const {
    if (ec == beast::error::timeout) {
      return "no answer within " + std::to_string(timeout.count()) + " ms";
    }
    if (stopped.load()) return "the exporter is stopping";
    return ec.message();
  }

  // Resolves and connects (and for https shakes hands) before `deadline`; a problem text or empty.
  std::string open(const HttpTarget& t, Clock::time_point deadline) {
    // The name lookup runs on the resolver's own thread, where an expiry cannot reach it: the
    // wait for it ends at the deadline, and a late answer lands in state it shares.
    struct Lookup {
      bool done = false;
      bool expired = false;
      beast::error_code ec;
      tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>();
    tcp::resolver resolver(io);
    asio::steady_timer timer(io, deadline);
    resolver.async_resolve(t.host, t.port,
                           [lookup](const beast::error_code& ec, tcp::resolver::results_type r) {
                             lookup->done = true;
                             lookup->ec = ec;
                             lookup->results = std::move(r);
                           });
    timer.async_wait([lookup](const beast::error_code& ec) {
      if (!ec) lookup->expired = true;
    });
    run_until([&] { return lookup->done || lookup->expired || stopped.load(); });
    timer.cancel();
    if (!lookup->done) {
      resolver.cancel();
      return stopped.load() ? "the exporter is stopping"
                            : "resolving the collector took longer than " +
                                  std::to_string(timeout.count()) + " ms";
    }
    if (lookup->ec) return "resolving the collector failed: " + lookup->ec.message();

    if (t.tls) {
      if (!tls_context) {
        // The collector's certificate is verified against the system's trust store and its name.
        tls_context.emplace(asio::ssl::context::tls_client);
        tls_context->set_default_verify_paths();
        tls_context->set_verify_mode(asio::ssl::verify_peer);
      }
      secure.emplace(io, *tls_context);
      if (!SSL_set_tlsext_host_name(secure->native_handle(), t.host.c_str())) {
        return "setting the server name failed";
      }
      secure->set_verify_callback(asio::ssl::host_name_verification(t.host));
    } else {
      plain.emplace(io);
    }
    if (stopped.load()) return "the exporter is stopping";
    bool done = false;
    beast::error_code ec;
    lowest().expires_at(deadline);
    lowest().async_connect(lookup->results, [&](const beast::error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (!run_until([&] { return done; })) return "connecting did not complete";
    if (!ec && secure) {
      done = false;
      secure->async_handshake(asio::ssl::stream_base::client, [&](const beast::error_code& e) {
        ec = e;
        done = true;
      });
      if (!run_until([&] { return done; })) return "connecting did not complete";
    }
    if (ec) return "connecting failed: " + describe(ec);
    peer = peer_of(t);
    return {};
  }

  struct Exchange {
    SendOutcome outcome;
    bool keep = false;            // the connection may serve the next request
    bool closed_by_peer = false;  // it ended before the collector took anything
  };

  template <class Stream>
  Exchange exchange(Stream& stream, const HttpTarget& t, const KeyValues& headers,
                    const std::string& body, Clock::time_point deadline) {
    http::request<http::string_body> req{http::verb::post, t.path.empty() ? "/" : t.path, 11};
    req.set(http::field::host, t.authority);
    req.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : headers) {
      if (sendable_http_header(k, v)) req.set(k, v);
    }
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    bool done = false;
    beast::error_code ec;
    lowest().expires_at(deadline);
    http::async_write(stream, req, [&](const beast::error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until([&] { return done; })) return {SendOutcome::failed("sending did not complete")};
    if (ec) {
      return {SendOutcome::failed("sending failed: " + describe(ec)), false, closed_meanwhile(ec)};
    }
    http::response<http::string_body> res;
    // Interim answers (1xx, "100 Continue" among them) may come before the final one, asked for
    // or not; only a switch of protocols is never waited past.
    do {
      res = {};
      done = false;
      http::async_read(stream, buffer, res, [&](const beast::error_code& e, std::size_t) {
        ec = e;
        done = true;
      });
      if (!run_until([&] { return done; })) {
        return {SendOutcome::failed("reading the response did not complete")};
      }
      if (ec) {
        // A kept-alive connection the collector closed while the request was on its way ends
        // in a reset as often as in a clean end, depending on timing: either is a closed
        // connection, which the caller retries once on a fresh one.
        return {SendOutcome::failed("reading the response failed: " + describe(ec)), false,
                closed_meanwhile(ec)};
      }
    } while (res.result_int() / 100 == 1 && res.result_int() != 101);
    const unsigned status = res.result_int();
    if (status / 100 == 2) return {SendOutcome::ok(), res.keep_alive()};
    SendOutcome outcome = SendOutcome::failed("the collector answered " + std::to_string(status));
    if (retryable_status(status)) {
      outcome.retryable = true;
      if (auto it = res.find(http::field::retry_after); it != res.end()) {
        outcome.retry_after =
            parse_retry_after(std::string_view(it->value().data(), it->value().size()),
                              std::chrono::system_clock::now());
      }
    }
    return {std::move(outcome), res.keep_alive()};
  }
};

std::optional<HttpTarget> parse_http_target(std::string_view url) {
  HttpTarget t;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    t.tls = true;
    url.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.empty()) return std::nullopt;
  // User information would travel in the clear to whatever reads the address.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {  // [v6 address]:port
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  t.authority = std::string(authority);
  return t;
}

bool sendable_http_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Beyond any wait the exporter would keep to: as good as for ever, without overflow.
    constexpr std::uint64_t kLongest = 1'000'000'000;
    const auto v = parse_u128(value);  // only a number past 128 bits fails here
    const auto seconds = static_cast<std::uint64_t>(v ? std::min<u128>(*v, kLongest) : kLongest);
    return duration_cast<milliseconds>(std::chrono::seconds(seconds));
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (value.size() != 29 || value[3] != ',' || value[4] != ' ' || value[7] != ' ' ||
      value[11] != ' ' || value[16] != ' ' || value[19] != ':' || value[22] != ':' ||
      value.substr(25) != " GMT") {
    return std::nullopt;
  }
  constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t month = kMonths.find(value.substr(8, 3));
  const auto day = digits_value(value.substr(5, 2));
  const auto year = digits_value(value.substr(12, 4));
  const auto hour = digits_value(value.substr(17, 2));
  const auto minute = digits_value(value.substr(20, 2));
  const auto second = digits_value(value.substr(23, 2));
  if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !hour || !minute ||
      !second) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> at = value::civil_seconds(
      *year, static_cast<std::uint32_t>(month / 3 + 1), *day, *hour, *minute, *second);
  if (!at) return std::nullopt;
  static const std::int64_t kUnixEpoch = value::days_from_civil(1970, 1, 1) * value::kSecondsPerDay;
  const system_clock::time_point when{std::chrono::seconds(*at - kUnixEpoch)};
  if (when <= now) return milliseconds(0);
  return duration_cast<milliseconds>(when - now);
}

OtlpHttpTransport::OtlpHttpTransport(HttpTarget logs, HttpTarget traces, KeyValues headers,
                                     std::chrono::milliseconds request_timeout)
    : logs_(std::move(logs)),
      traces_(std::move(traces)),
      headers_(std::move(headers)),
      request_timeout_(request_timeout),
      connection_(std::make_unique<Connection>(request_timeout)) {}

OtlpHttpTransport::~OtlpHttpTransport() = default;

SendOutcome OtlpHttpTransport::send_logs(const KeyValues& resource,
                                         const std::deque<LogRecord>& records) {
  return post(logs_, otlp_logs_body(resource, records));
}

SendOutcome OtlpHttpTransport::send_spans(const KeyValues& resource,
                                          const std::deque<SpanRecord>& spans) {
  return post(traces_, otlp_traces_body(resource, spans));
}

void OtlpHttpTransport::stop() {
  Connection& c = *connection_;
  c.stopped.store(true);
  asio::post(c.io, [&c] { c.close_socket(); });
}

SendOutcome OtlpHttpTransport::post(const HttpTarget& t, const std::string& body) {
  Connection& c = *connection_;
  if (c.stopped.load()) return SendOutcome::failed("the exporter is stopping");
  try {
    const Clock::time_point deadline = Clock::now() + request_timeout_;
    for (bool first = true;; first = false) {
      const bool reused = c.peer == peer_of(t);
      if (!reused) {
        c.discard();
        if (std::string problem = c.open(t, deadline); !problem.empty()) {
          c.discard();
          return SendOutcome::failed(std::move(problem));
        }
      }
      Connection::Exchange result = c.secure ? c.exchange(*c.secure, t, headers_, body, deadline)
                                             : c.exchange(*c.plain, t, headers_, body, deadline);
      if (result.closed_by_peer && reused && first && !c.stopped.load()) {
        c.discard();
        continue;
      }
      if (!result.keep) c.discard();
      return std::move(result.outcome);
    }
  } catch (const std::exception& e) {
    c.discard();
    return SendOutcome::failed(e.what());
  }
}

}  // namespace oskel::c
