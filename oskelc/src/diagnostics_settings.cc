/*
 * Turns the host's diagnostics texts and flag into one DiagnosticsSettings value and works out
 * from it where logs and traces are sent. diagnostics_settings puts both the header text and the
 * resource text through parse_key_values, so the two share one list syntax. No state is kept
 * between calls, and a text that does not parse leaves its list empty instead of failing the whole
 * set-up.
 */
#include "diagnostics_settings.h"

#include <algorithm>

#include "oskel/runtime/header_list.h"

namespace oskel::c {

std::string DiagnosticsSettings::logs_target() const {
  if (!endpoint) return {};
  return protocol == OtlpProtocol::Grpc ? *endpoint : *endpoint + "/v1/logs";
}

std::string DiagnosticsSettings::traces_target() const {
  if (!endpoint) return {};
  return protocol == OtlpProtocol::Grpc ? *endpoint : *endpoint + "/v1/traces";
}

KeyValues parse_key_values(std::string_view text) {
  KeyValues out;
  auto parsed = runtime::parse_key_value_list(text);
  if (!parsed) return out;
  for (const runtime::HeaderListEntry& e : *parsed) {
    std::string value;
    // An entry can carry several texts; they are joined with ';', so "a" and "b" become "a;b".
    for (const std::string& part : runtime::header_value_texts(e.value)) {
      if (!value.empty()) value += ';';
      value += part;
    }
    out.emplace_back(std::string(e.key), std::move(value));
  }
  return out;
}

DiagnosticsSettings diagnostics_settings(std::string_view endpoint, std::string_view protocol,
                                         std::string_view headers,
                                         std::string_view resource_attributes, bool internal) {
  DiagnosticsSettings s;
  s.internal_diagnostics = internal;
  if (!endpoint.empty()) {
    s.endpoint = std::string(endpoint);
    s.protocol = protocol == "grpc" ? OtlpProtocol::Grpc : OtlpProtocol::Http;
    s.headers = parse_key_values(headers);
  }
  s.resource = {{"telemetry.sdk.name", "oskel-diagnostics"},
                {"telemetry.sdk.language", "cpp"},
                {"telemetry.sdk.version", "0.1.0"}};
  // A resource's attribute keys are unique: the value given last wins, in the first one's place.
  for (auto& [key, value] : parse_key_values(resource_attributes)) {
    // The search covers the defaults and the host's earlier keys alike: "a=1,b=2,a=3" leaves a=3
    // and then b=2 after the three defaults.
    auto same = std::find_if(s.resource.begin(), s.resource.end(),
                             [&](const auto& kv) { return kv.first == key; });
    if (same != s.resource.end()) {
      same->second = std::move(value);
    } else {
      s.resource.emplace_back(std::move(key), std::move(value));
    }
  }
  return s;
}

}  // namespace oskel::c
