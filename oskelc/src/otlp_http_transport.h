#pragma once

// OTLP over HTTP with JSON bodies: logs are posted to one address and spans to another. https
// collectors are verified against the system's trust store and their host name.

#include <optional>
#include <string>
#include <string_view>

#include "otlp_transport.h"

namespace oskel::c {

// An http:// or https:// address split into its parts; absent for anything else.
struct HttpTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;
};
std::optional<HttpTarget> parse_http_target(std::string_view url);

// A header that can go as one field: a token name and a value without line breaks or NUL. Others
// are left out rather than let them split the request.
bool sendable_http_header(std::string_view name, std::string_view value);

class OtlpHttpTransport final : public OtlpTransport {
 public:
  OtlpHttpTransport(HttpTarget logs, HttpTarget traces, KeyValues headers);

  bool send_logs(const KeyValues& resource, const std::deque<LogRecord>& records,
                 std::string& problem) override;
  bool send_spans(const KeyValues& resource, const std::deque<SpanRecord>& spans,
                  std::string& problem) override;

 private:
  bool post(const HttpTarget& target, const std::string& body, std::string& problem);

  HttpTarget logs_;
  HttpTarget traces_;
  KeyValues headers_;
};

}  // namespace oskel::c
