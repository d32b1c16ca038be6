#pragma once

// How one batch of records reaches the collector. The pipeline's background thread calls the
// transport, one request at a time; a failed request is reported by the pipeline and its records
// are given up on. A problem text never carries the request's headers.

#include <deque>
#include <string>

#include "diagnostics_settings.h"
#include "otlp_records.h"

namespace oskel::c {

class OtlpTransport {
 public:
  virtual ~OtlpTransport() = default;
  // True when the collector took the batch; otherwise false with `problem` saying why.
  virtual bool send_logs(const KeyValues& resource, const std::deque<LogRecord>& records,
                         std::string& problem) = 0;
  virtual bool send_spans(const KeyValues& resource, const std::deque<SpanRecord>& spans,
                          std::string& problem) = 0;
  // Ends a request in progress as soon as the transport can and fails later ones at once. Called
  // from another thread than the sending one.
  virtual void stop() {}
};

}  // namespace oskel::c
