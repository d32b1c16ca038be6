#include "otlp_http_transport.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace oskel::c {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kRequestTimeout = std::chrono::seconds(10);

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

template <class Stream>
bool send(Stream& stream, const HttpTarget& target, const KeyValues& headers,
          const std::string& body, std::string& problem) {
  http::request<http::string_body> req{http::verb::post, target.path.empty() ? "/" : target.path, 11};
  req.set(http::field::host, target.host);
  req.set(http::field::content_type, "application/json");
  for (const auto& [k, v] : headers) {
    if (sendable_http_header(k, v)) req.set(k, v);
  }
  req.body() = body;
  req.prepare_payload();
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) {
    problem = "sending failed: " + ec.message();
    return false;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) {
    problem = "reading the response failed: " + ec.message();
    return false;
  }
  if (res.result_int() / 100 != 2) {
    problem = "the collector answered " + std::to_string(res.result_int());
    return false;
  }
  return true;
}

}  // namespace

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

OtlpHttpTransport::OtlpHttpTransport(HttpTarget logs, HttpTarget traces, KeyValues headers)
    : logs_(std::move(logs)), traces_(std::move(traces)), headers_(std::move(headers)) {}

bool OtlpHttpTransport::send_logs(const KeyValues& resource, const std::deque<LogRecord>& records,
                                  std::string& problem) {
  return post(logs_, otlp_logs_body(resource, records), problem);
}

bool OtlpHttpTransport::send_spans(const KeyValues& resource, const std::deque<SpanRecord>& spans,
                                   std::string& problem) {
  return post(traces_, otlp_traces_body(resource, spans), problem);
}

bool OtlpHttpTransport::post(const HttpTarget& t, const std::string& body, std::string& problem) {
  bool ok = false;
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::error_code ec;
    auto endpoints = resolver.resolve(t.host, t.port, ec);
    if (ec) {
      problem = "resolving the collector failed: " + ec.message();
    } else if (!t.tls) {
      beast::tcp_stream stream(io);
      stream.expires_after(kRequestTimeout);
      stream.connect(endpoints, ec);
      if (ec) {
        problem = "connecting failed: " + ec.message();
      } else {
        ok = send(stream, t, headers_, body, problem);
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      }
    } else {
      // The collector's certificate is verified against the system's trust store and its name.
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_default_verify_paths();
      ctx.set_verify_mode(asio::ssl::verify_peer);
      beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
      if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
        problem = "setting the server name failed";
      } else {
        stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        beast::get_lowest_layer(stream).connect(endpoints, ec);
        if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
        if (ec) {
          problem = "connecting failed: " + ec.message();
        } else {
          ok = send(stream, t, headers_, body, problem);
          stream.shutdown(ec);
        }
      }
    }
  } catch (const std::exception& e) {
    problem = e.what();
  }
  return ok;
}

}  // namespace oskel::c
