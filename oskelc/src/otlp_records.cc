/*
 * Writes batches of logs and spans as OTLP/JSON text, appending every piece to one string. The
 * small helpers write fragments and leave the separating commas to their callers, and the two body
 * functions close the brackets that the shared resource-and-scope prefix leaves open. Severity
 * mapping and the target attribute are also used by the protobuf builders.
 */
#include "otlp_records.h"

#include <chrono>
#include <span>

#include "oskel/json/escape.h"
#include "oskel/std/hex.h"

namespace oskel::c {
namespace {

// An empty list gives "[]"; the pair a, b gives [{"key":"a","value":{"stringValue":"b"}}]. The
// quotes around both texts come from append_json_string.
void append_attributes(const KeyValues& kvs, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& [k, v] : kvs) {
    if (!first) out += ',';
    first = false;
    out += "{\"key\":";
    json::append_json_string(k, out);
    out += ",\"value\":{\"stringValue\":";
    json::append_json_string(v, out);
    out += "}}";
  }
  out += ']';
}

// Ids travel as lower-case hexadecimal in OTLP/JSON.
void append_id(std::string_view name, std::span<const std::uint8_t> id, std::string& out) {
  // `name` is written without escaping, so it must be a plain key. The bytes 0x0a 0xff come out as
  // "0aff".
  out += '"';
  out += name;
  out += "\":\"";
  append_hex(out, id);
  out += '"';
}

// 64-bit nanosecond counts travel as decimal strings.
void append_nanos(std::string_view name, std::uint64_t nanos, std::string& out) {
  out += '"';
  out += name;
  out += "\":\"";
  // Present-day counts are near 1.7e18, beyond the 2^53 up to which a reader that keeps JSON
  // numbers as doubles is exact.
  out += std::to_string(nanos);
  out += '"';
}

// Ends inside the first scope object, after a comma: the caller must go on with the record array
// and later close that object, its array, the resource object, its array and the whole body.
void append_resource_and_scope(const KeyValues& resource, std::string_view records_key,
                               std::string& out) {
  out += "\"resource\":{\"attributes\":";
  append_attributes(resource, out);
  out += "},\"";
  out += records_key;
  out += "\":[{\"scope\":{\"name\":";
  json::append_json_string(kOtlpScope, out);
  out += "},";
}

}  // namespace

// Each value is the lowest of the four OTLP numbers for its level, e.g. 13 out of 13 to 16 for
// Warn.
int severity_number(Severity s) {
  switch (s) {
    case Severity::Debug: return 5;
    case Severity::Info: return 9;
    case Severity::Warn: return 13;
    case Severity::Error: return 17;
  }
  // Reached only by a value outside the enumerators; severity_text falls back to INFO as well, so
  // number and text still agree.
  return 9;
}

std::string_view severity_text(Severity s) {
  switch (s) {
    case Severity::Debug: return "DEBUG";
    case Severity::Info: return "INFO";
    case Severity::Warn: return "WARN";
    case Severity::Error: return "ERROR";
  }
  return "INFO";
}

// Works on a copy, so the record keeps its own list. The target goes last and replaces nothing: an
// attribute already named "target" stays beside it.
KeyValues attributes_with_target(const KeyValues& attributes, std::string_view target) {
  KeyValues out = attributes;
  out.emplace_back("target", std::string(target));
  return out;
}

std::string otlp_logs_body(const KeyValues& resource, const std::deque<LogRecord>& records) {
  std::string out = "{\"resourceLogs\":[{";
  append_resource_and_scope(resource, "scopeLogs", out);
  out += "\"logRecords\":[";
  // An empty batch skips the loop and still yields a well-formed body with an empty array.
  bool first = true;
  for (const LogRecord& r : records) {
    if (!first) out += ',';
    first = false;
    out += '{';
    append_nanos("timeUnixNano", r.time_unix_nano, out);
    out += ",\"severityNumber\":" + std::to_string(severity_number(r.severity));
    out += ",\"severityText\":\"";
    out += severity_text(r.severity);
    out += "\",\"body\":{\"stringValue\":";
    json::append_json_string(r.body, out);
    out += "},\"attributes\":";
    append_attributes(attributes_with_target(r.attributes, r.target), out);
    if (r.trace_id) {
      out += ',';
      append_id("traceId", *r.trace_id, out);
    }
    if (r.span_id) {
      out += ',';
      append_id("spanId", *r.span_id, out);
    }
    // Without either id the flags are dropped, even when they are not zero.
    if (r.trace_id || r.span_id) out += ",\"flags\":" + std::to_string(r.flags);
    out += ',';
    append_nanos("observedTimeUnixNano", r.observed_time_unix_nano, out);
    out += '}';
  }
  // Closes, from the inside out, the record array, scope object, scope array, resource object,
  // resource array and body.
  out += "]}]}]}";
  return out;
}

std::string otlp_traces_body(const KeyValues& resource, const std::deque<SpanRecord>& spans) {
  std::string out = "{\"resourceSpans\":[{";
  append_resource_and_scope(resource, "scopeSpans", out);
  out += "\"spans\":[";
  bool first = true;
  for (const SpanRecord& s : spans) {
    if (!first) out += ',';
    first = false;
    out += '{';
    append_id("traceId", s.trace_id, out);
    out += ',';
    append_id("spanId", s.span_id, out);
    if (s.parent_span_id) {
      out += ',';
      append_id("parentSpanId", *s.parent_span_id, out);
    }
    out += ",\"flags\":" + std::to_string(s.flags);
    out += ",\"name\":";
    json::append_json_string(s.name, out);
    out += ",\"kind\":1,";  // internal: the engine's own work
    append_nanos("startTimeUnixNano", s.start_unix_nano, out);
    out += ',';
    append_nanos("endTimeUnixNano", s.end_unix_nano, out);
    out += ",\"attributes\":";
    append_attributes(attributes_with_target(s.attributes, s.target), out);
    // Without an error no status is written at all, which OTLP reads as unset.
    if (s.error) {
      out += ",\"status\":{\"message\":";
      json::append_json_string(*s.error, out);
      out += ",\"code\":2}";  // STATUS_CODE_ERROR
    }
    out += '}';
  }
  out += "]}]}]}";
  return out;
}

// Reads the wall clock, which can be set back while running, so a later call may return a smaller
// value.
std::uint64_t now_unix_nano() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace oskel::c
