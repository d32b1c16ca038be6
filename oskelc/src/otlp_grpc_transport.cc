#include "otlp_grpc_transport.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "otlp/logs_service.grpc.pb.h"
#include "otlp/trace_service.grpc.pb.h"
#include "otlp_proto.h"

namespace oskel::c {
namespace {

namespace logs_service = opentelemetry::proto::collector::logs::v1;
namespace trace_service = opentelemetry::proto::collector::trace::v1;

constexpr auto kRequestTimeout = std::chrono::seconds(10);

bool metadata_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

class OtlpGrpcTransport final : public OtlpTransport {
 public:
  OtlpGrpcTransport(const HttpTarget& endpoint, KeyValues metadata)
      : metadata_(std::move(metadata)) {
    std::shared_ptr<grpc::ChannelCredentials> credentials =
        endpoint.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{})
                     : grpc::InsecureChannelCredentials();
    channel_ = grpc::CreateChannel(grpc_channel_target(endpoint), credentials);
    logs_ = logs_service::LogsService::NewStub(channel_);
    traces_ = trace_service::TraceService::NewStub(channel_);
  }

  bool send_logs(const KeyValues& resource, const std::deque<LogRecord>& records,
                 std::string& problem) override {
    const auto request = otlp_logs_request(resource, records);
    logs_service::ExportLogsServiceResponse response;
    return call(
        [&](grpc::ClientContext& context) { return logs_->Export(&context, request, &response); },
        problem, [&] {
          const auto& partial = response.partial_success();
          return std::pair(partial.rejected_log_records(), partial.error_message());
        });
  }

  bool send_spans(const KeyValues& resource, const std::deque<SpanRecord>& spans,
                  std::string& problem) override {
    const auto request = otlp_traces_request(resource, spans);
    trace_service::ExportTraceServiceResponse response;
    return call(
        [&](grpc::ClientContext& context) { return traces_->Export(&context, request, &response); },
        problem, [&] {
          const auto& partial = response.partial_success();
          return std::pair(partial.rejected_spans(), partial.error_message());
        });
  }

  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (in_flight_ != nullptr) in_flight_->TryCancel();
  }

 private:
  template <class Export, class Partial>
  bool call(Export&& export_call, std::string& problem, Partial&& partial) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kRequestTimeout);
    for (const auto& [k, v] : metadata_) context.AddMetadata(k, v);
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        problem = "the exporter is stopping";
        return false;
      }
      in_flight_ = &context;
    }
    const grpc::Status status = export_call(context);
    {
      std::lock_guard lock(mu_);
      in_flight_ = nullptr;
    }
    if (!status.ok()) {
      problem = "the collector answered " + std::to_string(static_cast<int>(status.error_code())) +
                ": " + status.error_message();
      return false;
    }
    const auto [rejected, message] = partial();
    if (rejected > 0) {
      problem = "the collector rejected " + std::to_string(rejected) + " records: " + message;
      return false;
    }
    return true;
  }

  KeyValues metadata_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<logs_service::LogsService::Stub> logs_;
  std::unique_ptr<trace_service::TraceService::Stub> traces_;
  std::mutex mu_;
  grpc::ClientContext* in_flight_ = nullptr;
  bool stopped_ = false;
};

}  // namespace

KeyValues grpc_metadata(const KeyValues& headers, std::vector<std::string>& skipped) {
  KeyValues out;
  for (const auto& [name, value] : headers) {
    std::string key;
    bool ok = !name.empty();
    for (char c : name) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ok = ok && metadata_name_char(lower);
      key += lower;
    }
    ok = ok && !key.starts_with("grpc-");
    // Values of "-bin" names travel base64-encoded by gRPC and may hold any byte.
    if (ok && !key.ends_with("-bin")) {
      for (char c : value) {
        if (c < 0x20 || c > 0x7e) ok = false;
      }
    }
    if (ok) {
      out.emplace_back(std::move(key), value);
    } else {
      skipped.push_back(name);
    }
  }
  return out;
}

std::string grpc_channel_target(const HttpTarget& endpoint) {
  if (endpoint.host.find(':') != std::string::npos) {
    return "[" + endpoint.host + "]:" + endpoint.port;
  }
  return endpoint.host + ":" + endpoint.port;
}

std::unique_ptr<OtlpTransport> make_otlp_grpc_transport(const HttpTarget& endpoint,
                                                        KeyValues metadata) {
  return std::make_unique<OtlpGrpcTransport>(endpoint, std::move(metadata));
}

}  // namespace oskel::c
