#pragma once

// An OTLP/gRPC collector stand-in for tests: serves the logs and trace export services on
// 127.0.0.1 on an ephemeral port, keeps every request with its call metadata and answers the
// calls from a script of statuses (the last one repeats). Waits are bounded.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "otlp/logs_service.grpc.pb.h"
#include "otlp/trace_service.grpc.pb.h"

namespace oskel::c::testing {

namespace logs_v1 = opentelemetry::proto::collector::logs::v1;
namespace trace_v1 = opentelemetry::proto::collector::trace::v1;

template <class Request>
struct ReceivedCall {
  std::map<std::string, std::string> metadata;
  Request request;
};

class GrpcReceiver {
 public:
  // `answer`: the status every call gets; `credentials`: plaintext unless given.
  explicit GrpcReceiver(grpc::Status answer = grpc::Status::OK,
                        std::shared_ptr<grpc::ServerCredentials> credentials = nullptr)
      : GrpcReceiver(std::vector<grpc::Status>{std::move(answer)}, std::move(credentials)) {}
  // `answers`: the status of each call in turn, over both services; the last one repeats.
  explicit GrpcReceiver(std::vector<grpc::Status> answers,
                        std::shared_ptr<grpc::ServerCredentials> credentials = nullptr)
      : logs_(*this), traces_(*this), answers_(std::move(answers)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0",
                             credentials ? credentials : grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&logs_);
    builder.RegisterService(&traces_);
    server_ = builder.BuildAndStart();
  }
  // Shutting down waits for the handlers to return, through gRPC's own synchronisation, which
  // ThreadSanitizer does not see; a handler's last touch of the receiver is under the lock, so
  // taking the lock afterwards orders it before the members go in a way it does see.
  ~GrpcReceiver() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    std::lock_guard lock(mu_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Waits (bounded) until `logs` log exports and `traces` trace exports have arrived.
  void wait_for(std::size_t logs, std::size_t traces,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout,
                 [&] { return logs_calls_.size() >= logs && traces_calls_.size() >= traces; });
  }
  std::vector<ReceivedCall<logs_v1::ExportLogsServiceRequest>> logs() {
    std::lock_guard lock(mu_);
    return logs_calls_;
  }
  std::vector<ReceivedCall<trace_v1::ExportTraceServiceRequest>> traces() {
    std::lock_guard lock(mu_);
    return traces_calls_;
  }

 private:
  static std::map<std::string, std::string> metadata_of(const grpc::ServerContext& context) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : context.client_metadata()) {
      out[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    return out;
  }

  template <class Request>
  grpc::Status keep(const grpc::ServerContext& context, const Request& request,
                    std::vector<ReceivedCall<Request>>& into) {
    grpc::Status answer;
    {
      std::lock_guard lock(mu_);
      answer = answers_[std::min(calls_++, answers_.size() - 1)];
      into.push_back({metadata_of(context), request});
      cv_.notify_all();
    }
    return answer;
  }

  struct Logs final : logs_v1::LogsService::Service {
    explicit Logs(GrpcReceiver& r) : receiver(r) {}
    grpc::Status Export(grpc::ServerContext* context,
                        const logs_v1::ExportLogsServiceRequest* request,
                        logs_v1::ExportLogsServiceResponse*) override {
      return receiver.keep(*context, *request, receiver.logs_calls_);
    }
    GrpcReceiver& receiver;
  };
  struct Traces final : trace_v1::TraceService::Service {
    explicit Traces(GrpcReceiver& r) : receiver(r) {}
    grpc::Status Export(grpc::ServerContext* context,
                        const trace_v1::ExportTraceServiceRequest* request,
                        trace_v1::ExportTraceServiceResponse*) override {
      return receiver.keep(*context, *request, receiver.traces_calls_);
    }
    GrpcReceiver& receiver;
  };

  Logs logs_;
  Traces traces_;
  std::vector<grpc::Status> answers_;
  std::size_t calls_ = 0;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedCall<logs_v1::ExportLogsServiceRequest>> logs_calls_;
  std::vector<ReceivedCall<trace_v1::ExportTraceServiceRequest>> traces_calls_;
};

}  // namespace oskel::c::testing
