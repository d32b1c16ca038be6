#pragma once

// What a host's diagnostics set-up asks for: where OTLP export goes, with which extra headers,
// and the resource every exported record belongs to.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskel::c {

enum class OtlpProtocol { Http, Grpc };

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct DiagnosticsSettings {
  // Absent: events are produced but exported nowhere.
  std::optional<std::string> endpoint;
  OtlpProtocol protocol = OtlpProtocol::Http;
  // Secrets may travel here (authorisation headers): never logged or shown.
  KeyValues headers;
  // The three telemetry.sdk.* attributes first, then the host's; every key once.
  KeyValues resource;
  bool internal_diagnostics = false;
  // How long one request to the collector may take, from connecting to the answer.
  std::chrono::milliseconds request_timeout{10000};

  // Over HTTP the endpoint followed by "/v1/logs" ("/v1/traces"), joined unchanged; over gRPC the
  // endpoint itself.
  std::string logs_target() const;
  std::string traces_target() const;
};

// A key-value list ("k1=v1,k2=v2"); a text that does not parse is an empty list.
KeyValues parse_key_values(std::string_view text);

// From the host's texts: an empty endpoint drops the protocol and the headers; exactly "grpc"
// selects gRPC, any other protocol text HTTP. A resource key given more than once keeps its
// last value, and a host's key replaces the default of the same name.
DiagnosticsSettings diagnostics_settings(std::string_view endpoint, std::string_view protocol,
                                         std::string_view headers,
                                         std::string_view resource_attributes, bool internal);

}  // namespace oskel::c
