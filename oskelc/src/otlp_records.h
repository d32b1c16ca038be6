#pragma once

// What the diagnostics pipeline exports: log records (from events) and finished spans, and their
// OTLP/JSON request bodies. Both signals group their records under one scope, "oskel", with the
// emitting module as the record's attribute "target".

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics_settings.h"

namespace oskel::c {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

inline constexpr std::string_view kOtlpScope = "oskel";

enum class Severity { Debug, Info, Warn, Error };
// The OTLP severity number and text of a level.
int severity_number(Severity s);
std::string_view severity_text(Severity s);

struct LogRecord {
  // When the event happened, and when the pipeline took it in (set on queueing when left 0).
  std::uint64_t time_unix_nano = 0;
  std::uint64_t observed_time_unix_nano = 0;
  Severity severity = Severity::Info;
  // The module that emitted it, e.g. "oskel::diagnostics".
  std::string target;
  std::string body;
  KeyValues attributes;
  // The trace the record was emitted in (the thread's open span or ambient trace context).
  std::optional<TraceId> trace_id;
  std::optional<SpanId> span_id;
  std::uint8_t flags = 0;
};

struct SpanRecord {
  TraceId trace_id{};
  SpanId span_id{};
  // The span or ambient trace context the span was opened in; absent for the root of a trace.
  std::optional<SpanId> parent_span_id;
  std::uint8_t flags = 0;
  std::string target;
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  KeyValues attributes;
  // Set when the work failed; its message says why. Absent: the status is left unset.
  std::optional<std::string> error;
};

// The record's attributes followed by its "target".
KeyValues attributes_with_target(const KeyValues& attributes, std::string_view target);

// ExportLogsServiceRequest in the OTLP JSON encoding.
std::string otlp_logs_body(const KeyValues& resource, const std::deque<LogRecord>& records);
// ExportTraceServiceRequest in the OTLP JSON encoding.
std::string otlp_traces_body(const KeyValues& resource, const std::deque<SpanRecord>& spans);

std::uint64_t now_unix_nano();

}  // namespace oskel::c
