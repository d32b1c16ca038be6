#pragma once

// OTLP over HTTP with JSON bodies: logs are posted to one address and spans to another, over one
// kept-alive connection. https collectors are verified against the system's trust store and
// their host name. Every request, from connecting to the end of the answer, is bounded by the
// request time-out.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "otlp_transport.h"

namespace oskel::c {

// An http:// or https:// address split into its parts; absent for anything else, and for an
// address with user information ("user:password@"), which is never sent anywhere.
struct HttpTarget {
  bool tls = false;
  std::string host;
  std::string port;
  // The host and port as the address gives them ("[::1]:4318", "collector"): the Host field.
  std::string authority;
  std::string path;
};
std::optional<HttpTarget> parse_http_target(std::string_view url);

// A header that can go as one field: a token name and a value without line breaks or NUL. Others
// are left out rather than let them split the request.
bool sendable_http_header(std::string_view name, std::string_view value);

// The wait a Retry-After value asks for: delay seconds, or an HTTP date (IMF-fixdate) measured
// from `now` (a date already past waits nothing); absent when the value is neither.
std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

class OtlpHttpTransport final : public OtlpTransport {
 public:
  OtlpHttpTransport(HttpTarget logs, HttpTarget traces, KeyValues headers,
                    std::chrono::milliseconds request_timeout);
  ~OtlpHttpTransport() override;

  SendOutcome send_logs(const KeyValues& resource, const std::deque<LogRecord>& records) override;
  SendOutcome send_spans(const KeyValues& resource, const std::deque<SpanRecord>& spans) override;
  void stop() override;

 private:
  struct Connection;
  SendOutcome post(const HttpTarget& target, const std::string& body);

  HttpTarget logs_;
  HttpTarget traces_;
  KeyValues headers_;
  std::chrono::milliseconds request_timeout_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace oskel::c
