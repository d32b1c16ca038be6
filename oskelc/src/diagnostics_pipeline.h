#pragma once

// The process's diagnostics pipeline: events and finished spans are queued by the threads that
// produce them and exported by one background thread over OTLP, with HTTP and JSON bodies or with
// gRPC, as the settings choose. The queue is bounded: when the collector cannot keep up, new
// records are dropped rather than held without limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "diagnostics_settings.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/std/error.h"
#include "otlp_http_transport.h"
#include "otlp_records.h"
#include "otlp_transport.h"

namespace oskel::c {

class DiagnosticsPipeline {
 public:
  // Logs and spans together.
  static constexpr std::size_t kQueueLimit = 4096;
  // Per signal and request.
  static constexpr std::size_t kBatchLimit = 512;
  // A batch the collector cannot take for now goes again after a growing wait (or the one the
  // collector asked for), at most this many times in all and only while the next attempt starts
  // within one request time-out of the first.
  static constexpr int kMaxAttempts = 4;
  static constexpr std::chrono::milliseconds kFirstRetryWait{200};

  explicit DiagnosticsPipeline(DiagnosticsSettings settings);
  ~DiagnosticsPipeline();
  DiagnosticsPipeline(const DiagnosticsPipeline&) = delete;
  DiagnosticsPipeline& operator=(const DiagnosticsPipeline&) = delete;

  // Queue the record for export (never blocks on the network); dropped without an exporter or
  // when the queue is full.
  void log(LogRecord record);
  void span(SpanRecord span);
  // Waits until every record queued before the call has been exported (or given up on), or the
  // time-out has passed, whichever comes first.
  void flush(std::chrono::milliseconds timeout);

  const DiagnosticsSettings& settings() const { return settings_; }
  bool exporting() const { return transport_ != nullptr; }
  std::uint64_t dropped() const;

 private:
  bool admit();
  void run();
  // Sends one batch with `send`, trying again as the collector allows; false when given up on,
  // with `problem` saying why.
  template <class Send>
  bool send_with_retries(Send&& send, std::string& problem);
  void internal(std::string_view text) const;

  DiagnosticsSettings settings_;
  std::unique_ptr<OtlpTransport> transport_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable progress_;
  std::deque<LogRecord> logs_;
  std::deque<SpanRecord> spans_;
  std::uint64_t queued_total_ = 0;
  std::uint64_t finished_total_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

// An address as it may be shown: without the user information ("user:password@").
std::string shown_address(std::string_view url);

// Sets the calling thread's ambient traceparent (`runtime::ambient_traceparent::set`), refusing
// one whose trace id or span id is all zero, as W3C Trace Context makes them invalid: such a
// context parents nothing and would leave records with a span id but no trace id.
Result<void> set_ambient_traceparent(std::string_view text);

// Installs the process's one pipeline; false (and the settings dropped) when one is installed.
// An exporting pipeline also becomes the engine's exporter (`runtime::set_diagnostic_emit_hooks`)
// and the receiver of the store layer's and the network transport's events.
bool install_diagnostics(DiagnosticsSettings settings);

// The engine's event as the pipeline exports it: a span event (`evt_kind` "span" with a range)
// as a finished span named by its rendered message, any other event as a log record. The ids
// come from the event's `trace_id`, `span_id` and `span_parent` (a span without ids gets fresh
// ones; a log record without them takes the thread's context); `err` becomes the span's error
// status, `lvl` the record's severity; the other properties become attributes in their text form.
void export_engine_event(DiagnosticsPipeline& pipeline, const runtime::DiagnosticEvent& event);
// The installed pipeline, or null.
DiagnosticsPipeline* installed_diagnostics();

// The trace that a record produced now on the calling thread belongs to: the thread's innermost
// open span, else its ambient trace context, else none.
struct ThreadTraceContext {
  std::optional<TraceId> trace_id;
  std::optional<SpanId> span_id;
  std::uint8_t flags = 0;
  static ThreadTraceContext current();
};

// An event of the calling thread, in the trace of the thread's context.
LogRecord event_record(Severity severity, std::string_view target, std::string body,
                       KeyValues attributes = {});
// Emits an event from the calling thread to the installed pipeline (nothing without one), and to
// the analyzer buffer bound to the thread.
void emit_event(Severity severity, std::string_view target, std::string body,
                KeyValues attributes = {});

// A span of work on the calling thread, exported to `pipeline` when it ends (at destruction). It
// belongs to the trace of the thread's innermost open span or ambient trace context, with that
// span as its parent; with neither it is the root of a new trace. Spans nest on their thread and
// end in reverse order; events emitted while one is open belong to it, and so do the engine's
// spans (the span is the thread's `runtime::TraceContextScope` while it is open). Without an
// exporting pipeline the span is inert.
class DiagnosticsSpan {
 public:
  DiagnosticsSpan(DiagnosticsPipeline* pipeline, std::string_view target, std::string_view name);
  // On the installed pipeline.
  DiagnosticsSpan(std::string_view target, std::string_view name)
      : DiagnosticsSpan(installed_diagnostics(), target, name) {}
  ~DiagnosticsSpan();
  DiagnosticsSpan(const DiagnosticsSpan&) = delete;
  DiagnosticsSpan& operator=(const DiagnosticsSpan&) = delete;

  // Records `key`, replacing an earlier value of it.
  void record(std::string_view key, std::string value);
  // Marks the span's work as failed: its status is an error with `message`, also recorded as
  // its "error".
  void fail(std::string_view message);
  const SpanRecord& span() const { return record_; }

 private:
  friend struct ThreadTraceContext;
  DiagnosticsPipeline* pipeline_;
  SpanRecord record_;
  std::optional<runtime::TraceContextScope> scope_;
};

}  // namespace oskel::c
