#pragma once

// How one batch of records reaches the collector. The pipeline's background thread calls the
// transport, one request at a time; a failed request is reported by the pipeline, tried again
// when the collector asked for that, and otherwise its records are given up on. A problem text
// never carries the request's headers.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "diagnostics_settings.h"
#include "otlp_records.h"

namespace oskel::c {

// How one request ended.
struct SendOutcome {
  bool sent = false;
  // The collector cannot take the batch for now (HTTP 429, 502, 503, 504; gRPC UNAVAILABLE):
  // the same batch may go again later.
  bool retryable = false;
  // How long the collector asked to be left alone first (HTTP Retry-After), when it said.
  std::optional<std::chrono::milliseconds> retry_after;
  // Why it was not sent.
  std::string problem;

  static SendOutcome ok() {
    SendOutcome out;
    out.sent = true;
    return out;
  }
  static SendOutcome failed(std::string problem) {
    SendOutcome out;
    out.problem = std::move(problem);
    return out;
  }
};

class OtlpTransport {
 public:
  virtual ~OtlpTransport() = default;
  virtual SendOutcome send_logs(const KeyValues& resource,
                                const std::deque<LogRecord>& records) = 0;
  virtual SendOutcome send_spans(const KeyValues& resource,
                                 const std::deque<SpanRecord>& spans) = 0;
  // Ends a request in progress as soon as the transport can and fails later ones at once. Called
  // from another thread than the sending one.
  virtual void stop() {}
};

}  // namespace oskel::c
