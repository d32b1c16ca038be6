#include "otlp_grpc_transport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/support/log.h>
#include <grpc/support/time.h>
#include <openssl/x509.h>

#include "oskel/std/platform/file.h"

#include "otlp_proto.h"

// The calls go through gRPC's C core rather than its C++ layer: the C++ layer allocates in inline
// code (compiled here, so counted by this library's operator new) what its compiled code frees
// (with the host's operator delete), and the other way round. The C core allocates and frees all
// it owns itself; the request bytes are copied into it.

namespace oskel::c {
namespace {

constexpr const char* kLogsExport = "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
constexpr const char* kTraceExport = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

bool metadata_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

std::string slice_text(const grpc_slice& slice) {
  return std::string(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice)),
                     GRPC_SLICE_LENGTH(slice));
}

// gRPC's own log lines (failed connections and handshakes, name lookups) are the host's to ask
// for: while a transport whose pipeline shows internal diagnostics is alive they go to standard
// error as internal diagnostics do; otherwise nowhere. The log function is the process's and
// stays ours once set; the library is never unloaded, so it stays callable.
std::atomic<int> g_shown_library_logs{0};

void library_log_line(gpr_log_func_args* args) {
  if (g_shown_library_logs.load(std::memory_order_relaxed) == 0 || args == nullptr ||
      args->message == nullptr) {
    return;
  }
  std::fprintf(stderr, "oskel::diagnostics: gRPC: %s\n", args->message);
}

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&library_log_line); });
}

// The certificates of the system's trust store as OpenSSL finds them (SSL_CERT_FILE, else its
// default file); empty when they cannot be read.
std::string system_roots() {
  const char* from_env = std::getenv(X509_get_default_cert_file_env());
  const char* path =
      from_env != nullptr && *from_env != '\0' ? from_env : X509_get_default_cert_file();
  auto file = platform::File::open(path, platform::OpenMode::kRead);
  if (!file) return {};
  auto text = file->read_all();
  return text ? std::move(*text) : std::string();
}

class OtlpGrpcTransport final : public OtlpTransport {
 public:
  OtlpGrpcTransport(const HttpTarget& endpoint, KeyValues metadata,
                    std::chrono::milliseconds request_timeout, bool show_library_log)
      : metadata_(std::move(metadata)),
        request_timeout_(request_timeout),
        show_library_log_(show_library_log) {
    route_library_log();
    if (show_library_log_) g_shown_library_logs.fetch_add(1, std::memory_order_relaxed);
    grpc_init();
    // Without verification options the collector's certificate is verified against the roots
    // and the target's host name. The roots are the system's trust store, as over HTTP; gRPC's
    // own roots only when that cannot be read.
    grpc_channel_credentials* credentials = nullptr;
    if (endpoint.tls) {
      const std::string roots = system_roots();
      credentials = grpc_ssl_credentials_create(roots.empty() ? nullptr : roots.c_str(), nullptr,
                                                nullptr, nullptr);
    } else {
      credentials = grpc_insecure_credentials_create();
    }
    channel_ = grpc_channel_create(grpc_channel_target(endpoint).c_str(), credentials, nullptr);
    grpc_channel_credentials_release(credentials);
    queue_ = grpc_completion_queue_create_for_next(nullptr);
  }

  ~OtlpGrpcTransport() override {
    grpc_completion_queue_shutdown(queue_);
    while (grpc_completion_queue_next(queue_, gpr_inf_future(GPR_CLOCK_MONOTONIC), nullptr).type !=
           GRPC_QUEUE_SHUTDOWN) {}
    grpc_completion_queue_destroy(queue_);
    grpc_channel_destroy(channel_);
    grpc_shutdown();
    if (show_library_log_) g_shown_library_logs.fetch_sub(1, std::memory_order_relaxed);
  }

  SendOutcome send_logs(const KeyValues& resource, const std::deque<LogRecord>& records) override {
    return call(kLogsExport, otlp_logs_request(resource, records));
  }

  SendOutcome send_spans(const KeyValues& resource, const std::deque<SpanRecord>& spans) override {
    return call(kTraceExport, otlp_traces_request(resource, spans));
  }

  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (in_flight_ != nullptr) grpc_call_cancel(in_flight_, nullptr);
  }

 private:
  // One unary call: the request's bytes out, the status back (the response's content, an
  // optional account of partly rejected records, is not needed).
  SendOutcome call(const char* method, const google::protobuf::MessageLite& request) {
    // Serialised into a buffer of ours sized beforehand, so the runtime never grows it.
    std::vector<std::uint8_t> bytes(request.ByteSizeLong());
    if (!request.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return SendOutcome::failed("encoding the request failed");
    }
    SendOutcome outcome;
    grpc_slice payload =
        grpc_slice_from_copied_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    grpc_byte_buffer* message = grpc_raw_byte_buffer_create(&payload, 1);
    grpc_slice_unref(payload);

    std::vector<::grpc_metadata> metadata(metadata_.size());
    for (std::size_t i = 0; i < metadata_.size(); ++i) {
      std::memset(&metadata[i], 0, sizeof metadata[i]);
      metadata[i].key =
          grpc_slice_from_copied_buffer(metadata_[i].first.data(), metadata_[i].first.size());
      metadata[i].value =
          grpc_slice_from_copied_buffer(metadata_[i].second.data(), metadata_[i].second.size());
    }

    const gpr_timespec deadline = gpr_time_add(
        gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(request_timeout_.count(), GPR_TIMESPAN));
    grpc_call* call =
        grpc_channel_create_call(channel_, nullptr, GRPC_PROPAGATE_DEFAULTS, queue_,
                                 grpc_slice_from_static_string(method), nullptr, deadline, nullptr);
    grpc_metadata_array initial;
    grpc_metadata_array trailing;
    grpc_metadata_array_init(&initial);
    grpc_metadata_array_init(&trailing);
    grpc_byte_buffer* response = nullptr;
    grpc_status_code status = GRPC_STATUS_UNKNOWN;
    grpc_slice details = grpc_empty_slice();

    grpc_op ops[6];
    std::memset(ops, 0, sizeof ops);
    ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
    ops[0].data.send_initial_metadata.count = metadata.size();
    ops[0].data.send_initial_metadata.metadata = metadata.data();
    ops[1].op = GRPC_OP_SEND_MESSAGE;
    ops[1].data.send_message.send_message = message;
    ops[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
    ops[3].op = GRPC_OP_RECV_INITIAL_METADATA;
    ops[3].data.recv_initial_metadata.recv_initial_metadata = &initial;
    ops[4].op = GRPC_OP_RECV_MESSAGE;
    ops[4].data.recv_message.recv_message = &response;
    ops[5].op = GRPC_OP_RECV_STATUS_ON_CLIENT;
    ops[5].data.recv_status_on_client.trailing_metadata = &trailing;
    ops[5].data.recv_status_on_client.status = &status;
    ops[5].data.recv_status_on_client.status_details = &details;

    bool started = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        outcome.problem = "the exporter is stopping";
      } else {
        started = grpc_call_start_batch(call, ops, 6, this, nullptr) == GRPC_CALL_OK;
        if (started) {
          in_flight_ = call;
        } else {
          outcome.problem = "starting the call failed";
        }
      }
    }
    if (started) {
      // The call's deadline or a cancellation ends the wait.
      const grpc_event event =
          grpc_completion_queue_next(queue_, gpr_inf_future(GPR_CLOCK_MONOTONIC), nullptr);
      {
        std::lock_guard lock(mu_);
        in_flight_ = nullptr;
      }
      if (event.type != GRPC_OP_COMPLETE || !event.success) {
        outcome.problem = "the call did not complete";
      } else if (status != GRPC_STATUS_OK) {
        outcome.problem = "the collector answered " + std::to_string(static_cast<int>(status)) +
                          ": " + slice_text(details);
        // The collector (or the way to it) is unavailable for now; the call may go again.
        outcome.retryable = status == GRPC_STATUS_UNAVAILABLE;
      } else {
        outcome.sent = true;
      }
    }

    grpc_slice_unref(details);
    grpc_metadata_array_destroy(&initial);
    grpc_metadata_array_destroy(&trailing);
    if (response != nullptr) grpc_byte_buffer_destroy(response);
    grpc_byte_buffer_destroy(message);
    for (::grpc_metadata& m : metadata) {
      grpc_slice_unref(m.key);
      grpc_slice_unref(m.value);
    }
    grpc_call_unref(call);
    return outcome;
  }

  KeyValues metadata_;
  std::chrono::milliseconds request_timeout_;
  bool show_library_log_;
  grpc_channel* channel_ = nullptr;
  grpc_completion_queue* queue_ = nullptr;
  std::mutex mu_;
  grpc_call* in_flight_ = nullptr;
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
                                                        KeyValues metadata,
                                                        std::chrono::milliseconds request_timeout,
                                                        bool show_library_log) {
  return std::make_unique<OtlpGrpcTransport>(endpoint, std::move(metadata), request_timeout,
                                             show_library_log);
}

}  // namespace oskel::c
