#pragma once

// OTLP over gRPC: logs and spans go to the export services at the endpoint itself, the headers as
// call metadata. An http:// endpoint is a plaintext channel; an https:// one uses TLS with the
// collector's certificate verified against gRPC's default roots and the host name.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "otlp_http_transport.h"
#include "otlp_transport.h"

namespace oskel::c {

// The headers as gRPC metadata: names in lower case (header names are case-insensitive, gRPC
// takes lower case only); a header gRPC cannot carry (a name outside [0-9a-z_.-], a reserved
// "grpc-" name, a value with a character outside printable ASCII) is left out and named in
// `skipped`.
KeyValues grpc_metadata(const KeyValues& headers, std::vector<std::string>& skipped);

// The channel target of an endpoint: "host:port", with brackets around an IPv6 address.
std::string grpc_channel_target(const HttpTarget& endpoint);

// Each call is bounded by `request_timeout`. gRPC's own log lines go to standard error while
// a transport made with `show_library_log` is alive, and nowhere otherwise.
std::unique_ptr<OtlpTransport> make_otlp_grpc_transport(const HttpTarget& endpoint,
                                                        KeyValues metadata,
                                                        std::chrono::milliseconds request_timeout,
                                                        bool show_library_log);

}  // namespace oskel::c
