#pragma once

// The records of a batch as the request messages of the OTLP export services over gRPC.

#include <deque>

#include "otlp/logs_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "otlp_records.h"

namespace oskel::c {

opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest otlp_logs_request(
    const KeyValues& resource, const std::deque<LogRecord>& records);
opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest otlp_traces_request(
    const KeyValues& resource, const std::deque<SpanRecord>& spans);

}  // namespace oskel::c
