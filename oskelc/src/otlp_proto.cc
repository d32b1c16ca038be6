/*
 * Copies a batch of logs or spans into one protobuf request with a single resource entry and a
 * single scope entry, under which each record gets its own message. Severity mapping, scope name
 * and the added target attribute come from the helpers that the JSON bodies use too, so a change
 * there reaches both encodings. A field added to a record has to be written here and in the JSON
 * builder separately.
 */
#include "otlp_proto.h"

#include <string>

namespace oskel::c {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;

// Every text is handed to the message by reference or as bytes, never moved in: the protocol-buffer
// runtime allocates and frees what the message owns with its own allocator, which need not be
// the one this library counts with.

template <class Attributes>
void add_attributes(const KeyValues& kvs, Attributes& out) {
  // Pairs are appended in order with no lookup by key, so a key given twice goes out twice.
  for (const auto& [k, v] : kvs) {
    common::KeyValue* kv = out.Add();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
}

// The pointer leads into the caller's array. Passed with an explicit size, it makes the setter
// copy raw bytes, so a zero byte inside an id does not cut it short.
template <std::size_t N>
const void* id_data(const std::array<std::uint8_t, N>& id) {
  return id.data();
}

}  // namespace

opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest otlp_logs_request(
    const KeyValues& resource, const std::deque<LogRecord>& records) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  // `request` owns what the add_ and mutable_ calls return; these pointers are only for filling it
  // in and must not be freed.
  logs::ResourceLogs* rl = request.add_resource_logs();
  add_attributes(resource, *rl->mutable_resource()->mutable_attributes());
  logs::ScopeLogs* scope = rl->add_scope_logs();
  scope->mutable_scope()->set_name(kOtlpScope.data(), kOtlpScope.size());
  for (const LogRecord& r : records) {
    logs::LogRecord* out = scope->add_log_records();
    out->set_time_unix_nano(r.time_unix_nano);
    out->set_observed_time_unix_nano(r.observed_time_unix_nano);
    out->set_severity_number(static_cast<logs::SeverityNumber>(severity_number(r.severity)));
    out->set_severity_text(severity_text(r.severity).data(), severity_text(r.severity).size());
    out->mutable_body()->set_string_value(r.body);
    // The temporary list lives until this call returns, which is enough because its texts are
    // copied.
    add_attributes(attributes_with_target(r.attributes, r.target), *out->mutable_attributes());
    if (r.trace_id) out->set_trace_id(id_data(*r.trace_id), r.trace_id->size());
    if (r.span_id) out->set_span_id(id_data(*r.span_id), r.span_id->size());
    // Set with or without ids, whereas the JSON body writes flags only beside an id.
    out->set_flags(r.flags);
  }
  return request;
}

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest otlp_traces_request(
    const KeyValues& resource, const std::deque<SpanRecord>& spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  trace::ResourceSpans* rs = request.add_resource_spans();
  add_attributes(resource, *rs->mutable_resource()->mutable_attributes());
  trace::ScopeSpans* scope = rs->add_scope_spans();
  scope->mutable_scope()->set_name(kOtlpScope.data(), kOtlpScope.size());
  for (const SpanRecord& s : spans) {
    trace::Span* out = scope->add_spans();
    out->set_trace_id(id_data(s.trace_id), s.trace_id.size());
    out->set_span_id(id_data(s.span_id), s.span_id.size());
    // A span without a parent leaves the field empty, which marks it as a root span.
    if (s.parent_span_id) {
      out->set_parent_span_id(id_data(*s.parent_span_id), s.parent_span_id->size());
    }
    out->set_flags(s.flags);
    out->set_name(s.name);
    out->set_kind(trace::Span::SPAN_KIND_INTERNAL);
    out->set_start_time_unix_nano(s.start_unix_nano);
    out->set_end_time_unix_nano(s.end_unix_nano);
    add_attributes(attributes_with_target(s.attributes, s.target), *out->mutable_attributes());
    // Calling mutable_status() would itself create the status, so it is touched only on an error
    // and stays absent otherwise.
    if (s.error) {
      out->mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
      out->mutable_status()->set_message(*s.error);
    }
  }
  return request;
}

}  // namespace oskel::c
