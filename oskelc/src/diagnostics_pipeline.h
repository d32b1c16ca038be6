#pragma once

// The process's diagnostics pipeline: events are queued by the threads that emit them and
// exported by one background thread as OTLP over HTTP with JSON bodies. The queue is bounded:
// when the collector cannot keep up, new events are dropped rather than held without limit.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "diagnostics_settings.h"

namespace oskel::c {

enum class Severity { Debug, Info, Warn, Error };

struct LogRecord {
  std::uint64_t time_unix_nano = 0;
  Severity severity = Severity::Info;
  // The module that emitted it, e.g. "oskel::diagnostics".
  std::string target;
  std::string body;
  KeyValues attributes;
  // The emitting thread's ambient trace context, when it had one.
  std::optional<std::array<std::uint8_t, 16>> trace_id;
  std::optional<std::array<std::uint8_t, 8>> span_id;
  std::uint8_t flags = 0;
};

// The OTLP/JSON body of one export request of `records`.
std::string otlp_logs_body(const KeyValues& resource, const std::deque<LogRecord>& records);

// An http:// or https:// address split into its parts; absent for anything else.
struct HttpTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;
};
std::optional<HttpTarget> parse_http_target(std::string_view url);

class DiagnosticsPipeline {
 public:
  static constexpr std::size_t kQueueLimit = 4096;
  static constexpr std::size_t kBatchLimit = 512;

  explicit DiagnosticsPipeline(DiagnosticsSettings settings);
  ~DiagnosticsPipeline();
  DiagnosticsPipeline(const DiagnosticsPipeline&) = delete;
  DiagnosticsPipeline& operator=(const DiagnosticsPipeline&) = delete;

  // Queues the record for export (never blocks on the network); dropped without an exporter or
  // when the queue is full.
  void log(LogRecord record);
  // Waits until every record queued before the call has been exported (or given up on), or the
  // time-out has passed, whichever comes first.
  void flush(std::chrono::milliseconds timeout);

  const DiagnosticsSettings& settings() const { return settings_; }
  bool exporting() const { return logs_.has_value(); }
  std::uint64_t dropped() const;

 private:
  void run();
  bool post(const std::string& body);
  void internal(std::string_view text) const;

  DiagnosticsSettings settings_;
  std::optional<HttpTarget> logs_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable progress_;
  std::deque<LogRecord> queue_;
  std::uint64_t queued_total_ = 0;
  std::uint64_t finished_total_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

// Installs the process's one pipeline; false (and the settings dropped) when one is installed.
bool install_diagnostics(DiagnosticsSettings settings);
// The installed pipeline, or null.
DiagnosticsPipeline* installed_diagnostics();

// Emits an event from the calling thread to the installed pipeline (nothing without one).
void emit_event(Severity severity, std::string_view target, std::string body,
                KeyValues attributes = {});

}  // namespace oskel::c
