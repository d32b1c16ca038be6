// OTLP export of logs and spans over both transports against receivers on the loopback
// interface: where the records go, what travels with them (headers, resource, status), the trace
// they belong to, bounded requests and flushes, retries, the kept-alive connection, and secrets
// (header values, the endpoint's user information) kept out of every message.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "diagnostics_pipeline.h"
#include "oskel/net/events.h"
#include "oskel/oskel/assembly/store_events.h"
#include "oskel/oskel/query/compile_predicate.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/std/hex.h"
#include "otlp_grpc_receiver.h"
#include "otlp_loopback_receiver.h"
#include "store_spans.h"

namespace oskel::c {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::GrpcReceiver;
using testing::LoopbackReceiver;
using testing::ReceivedRequest;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
constexpr std::string_view kTraceHex = "0af7651916cd43dd8448eb211c80319c";
constexpr std::string_view kParentHex = "b7ad6b7169203331";

const std::map<std::string, std::string> kSdkAndHostResource = {
    {"telemetry.sdk.name", "oskel-diagnostics"},
    {"telemetry.sdk.language", "cpp"},
    {"telemetry.sdk.version", "0.1.0"},
    {"service.name", "shop"},
    {"deployment.environment", "test"}};

template <class Attributes>
std::map<std::string, std::string> attribute_map(const Attributes& attributes) {
  std::map<std::string, std::string> out;
  for (const auto& kv : attributes) out[kv.key()] = kv.value().string_value();
  return out;
}

std::string hex_of(const std::string& bytes) {
  return hex_text({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

const ReceivedRequest* find_target(const std::vector<ReceivedRequest>& rs,
                                   std::string_view target) {
  for (const auto& r : rs) {
    if (r.target == target) return &r;
  }
  return nullptr;
}

// A traceparent set on the calling thread for the test's duration.
struct AmbientTraceparent {
  AmbientTraceparent() { EXPECT_TRUE(runtime::ambient_traceparent::set(kTraceparent).has_value()); }
  ~AmbientTraceparent() { runtime::ambient_traceparent::clear(); }
};

// What both transports' trace tests produce: under the traceparent an outer span with an inner
// one and an event inside it, then an event outside both; and a span on a thread without any
// trace context.
struct TraceScenario {
  std::string outer_span;
  std::string inner_span;
  std::string other_trace;

  void run(DiagnosticsPipeline& pipeline) {
    {
      AmbientTraceparent ambient;
      {
        DiagnosticsSpan outer(&pipeline, "oskel::store", "begin {query}");
        EXPECT_EQ(hex_text(outer.span().trace_id), kTraceHex);
        ASSERT_TRUE(outer.span().parent_span_id);
        EXPECT_EQ(hex_text(*outer.span().parent_span_id), kParentHex);
        EXPECT_EQ(outer.span().flags, 1);
        outer_span = hex_text(outer.span().span_id);
        {
          DiagnosticsSpan inner(&pipeline, "oskel::store", "step");
          inner_span = hex_text(inner.span().span_id);
          pipeline.log(event_record(Severity::Info, "oskel::store", "inside"));
        }
      }
      pipeline.log(event_record(Severity::Info, "oskel::store", "outside"));
    }
    std::thread([&] {
      DiagnosticsSpan other(&pipeline, "oskel::store", "other");
      other_trace = hex_text(other.span().trace_id);
      EXPECT_FALSE(other.span().parent_span_id);
    }).join();
    EXPECT_NE(other_trace, kTraceHex);
    pipeline.flush(10s);
  }
};

TEST(OtlpExport, HttpLogsAndSpansReachTheirPathsWithHeadersAndResource) {
  LoopbackReceiver receiver;
  DiagnosticsPipeline pipeline(
      diagnostics_settings(receiver.base() + "/otlp", "http/json", "x-api-key=k3y,x-team=blue",
                           "service.name=shop,deployment.environment=test", false));
  pipeline.log(
      event_record(Severity::Warn, "oskel::store", "a \"quoted\" event", {{"file", "a.dat"}}));
  { DiagnosticsSpan span(&pipeline, "oskel::store", "predicate {filter}"); }
  pipeline.flush(10s);
  const auto requests = receiver.wait_for(2);
  const ReceivedRequest* logs = find_target(requests, "/otlp/v1/logs");
  const ReceivedRequest* traces = find_target(requests, "/otlp/v1/traces");
  ASSERT_NE(logs, nullptr);
  ASSERT_NE(traces, nullptr);
  for (const ReceivedRequest* r : {logs, traces}) {
    EXPECT_EQ(r->method, "POST");
    // The endpoint's authority, port included.
    EXPECT_EQ(r->headers.at("host"), "127.0.0.1:" + std::to_string(receiver.port()));
    EXPECT_EQ(r->headers.at("content-type"), "application/json");
    EXPECT_EQ(r->headers.at("x-api-key"), "k3y");
    EXPECT_EQ(r->headers.at("x-team"), "blue");
    for (const auto& [k, v] : kSdkAndHostResource) {
      const std::string attr = R"({"key":")" + k + R"(","value":{"stringValue":")" + v + "\"}}";
      EXPECT_NE(r->body.find(attr), std::string::npos) << attr << "\n" << r->body;
    }
  }
  EXPECT_TRUE(logs->body.starts_with(R"({"resourceLogs":[{"resource":{"attributes":[)"))
      << logs->body;
  EXPECT_NE(logs->body.find(R"("body":{"stringValue":"a \"quoted\" event"})"), std::string::npos);
  EXPECT_NE(logs->body.find(R"("severityNumber":13,"severityText":"WARN")"), std::string::npos);
  EXPECT_NE(logs->body.find(R"("observedTimeUnixNano":")"), std::string::npos) << logs->body;
  EXPECT_EQ(logs->body.find(R"("observedTimeUnixNano":"0")"), std::string::npos) << logs->body;
  EXPECT_TRUE(traces->body.starts_with(R"({"resourceSpans":[{"resource":{"attributes":[)"))
      << traces->body;
  EXPECT_NE(traces->body.find(R"("name":"predicate {filter}","kind":1)"), std::string::npos)
      << traces->body;
}

TEST(OtlpExport, GrpcLogsAndSpansReachTheServicesWithMetadataAndResource) {
  GrpcReceiver receiver;
  DiagnosticsPipeline pipeline(
      diagnostics_settings(receiver.endpoint(), "grpc", "X-Api-Key=k3y,x-team=blue",
                           "service.name=shop,deployment.environment=test", false));
  ASSERT_TRUE(pipeline.exporting());
  LogRecord event =
      event_record(Severity::Error, "oskel::c_abi", "panic intercepted at the ABI boundary",
                   {{"err", "unknown panic"}});
  event.time_unix_nano = 1234;
  const std::uint64_t before = now_unix_nano();
  pipeline.log(event);
  { DiagnosticsSpan span(&pipeline, "oskel::store", "begin {query}"); }
  pipeline.flush(10s);
  receiver.wait_for(1, 1);
  const auto logs = receiver.logs();
  const auto traces = receiver.traces();
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(traces.size(), 1u);
  // Header names go in lower case, the only case gRPC carries.
  for (const auto* metadata : {&logs[0].metadata, &traces[0].metadata}) {
    EXPECT_EQ(metadata->at("x-api-key"), "k3y");
    EXPECT_EQ(metadata->at("x-team"), "blue");
  }
  const auto& rl = logs[0].request.resource_logs(0);
  EXPECT_EQ(attribute_map(rl.resource().attributes()), kSdkAndHostResource);
  EXPECT_EQ(rl.resource().attributes_size(), 5);
  ASSERT_EQ(rl.scope_logs_size(), 1);
  EXPECT_EQ(rl.scope_logs(0).scope().name(), "oskel");
  ASSERT_EQ(rl.scope_logs(0).log_records_size(), 1);
  const auto& record = rl.scope_logs(0).log_records(0);
  EXPECT_EQ(record.time_unix_nano(), 1234u);
  // When the pipeline took it in.
  EXPECT_GE(record.observed_time_unix_nano(), before);
  EXPECT_LE(record.observed_time_unix_nano(), now_unix_nano());
  EXPECT_EQ(record.severity_number(), 17);
  EXPECT_EQ(record.severity_text(), "ERROR");
  EXPECT_EQ(record.body().string_value(), "panic intercepted at the ABI boundary");
  EXPECT_EQ(
      attribute_map(record.attributes()),
      (std::map<std::string, std::string>{{"err", "unknown panic"}, {"target", "oskel::c_abi"}}));
  EXPECT_TRUE(record.trace_id().empty());  // emitted outside any trace

  const auto& rs = traces[0].request.resource_spans(0);
  EXPECT_EQ(attribute_map(rs.resource().attributes()), kSdkAndHostResource);
  const auto& span = rs.scope_spans(0).spans(0);
  EXPECT_EQ(span.name(), "begin {query}");
  EXPECT_EQ(span.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(span.trace_id().size(), 16u);
  EXPECT_EQ(span.span_id().size(), 8u);
  EXPECT_TRUE(span.parent_span_id().empty());  // the root of a trace of its own
  EXPECT_LE(span.start_time_unix_nano(), span.end_time_unix_nano());
  EXPECT_EQ(attribute_map(span.attributes()).at("target"), "oskel::store");
  EXPECT_EQ(span.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_UNSET);
}

// The resource's keys arrive once each: the host's later value wins, and a host's key replaces
// the sdk's default.
TEST(OtlpExport, ResourceAttributeKeysArriveOnce) {
  GrpcReceiver receiver;
  {
    DiagnosticsPipeline pipeline(diagnostics_settings(
        receiver.endpoint(), "grpc", "",
        "service.name=one,service.name=two,telemetry.sdk.language=python", false));
    pipeline.log(event_record(Severity::Info, "oskel::store", "described"));
    pipeline.flush(10s);
  }
  receiver.wait_for(1, 0);
  const auto logs = receiver.logs();
  ASSERT_EQ(logs.size(), 1u);
  std::vector<std::pair<std::string, std::string>> attributes;
  for (const auto& kv : logs[0].request.resource_logs(0).resource().attributes()) {
    attributes.emplace_back(kv.key(), kv.value().string_value());
  }
  EXPECT_EQ(attributes, (std::vector<std::pair<std::string, std::string>>{
                            {"telemetry.sdk.name", "oskel-diagnostics"},
                            {"telemetry.sdk.language", "python"},
                            {"telemetry.sdk.version", "0.1.0"},
                            {"service.name", "two"}}));
}

// A span whose work failed has an error status with its message; one that did not, none.
TEST(OtlpExport, FailedSpansCarryAnErrorStatus) {
  GrpcReceiver receiver;
  {
    DiagnosticsPipeline pipeline(diagnostics_settings(receiver.endpoint(), "grpc", "", "", false));
    {
      DiagnosticsSpan failed(&pipeline, "oskel::store", "failed");
      failed.fail("the store is closed");
    }
    { DiagnosticsSpan fine(&pipeline, "oskel::store", "fine"); }
    pipeline.flush(10s);
  }
  receiver.wait_for(0, 1);
  std::map<std::string, std::pair<int, std::string>> statuses;  // name -> (code, message)
  for (const auto& call : receiver.traces()) {
    for (const auto& span : call.request.resource_spans(0).scope_spans(0).spans()) {
      statuses[span.name()] = {span.status().code(), span.status().message()};
      if (span.name() == "failed") {
        EXPECT_EQ(attribute_map(span.attributes()).at("error"), "the store is closed");
      }
    }
  }
  EXPECT_EQ(statuses, (std::map<std::string, std::pair<int, std::string>>{
                          {"failed", {2, "the store is closed"}}, {"fine", {0, ""}}}));
}

TEST(OtlpExport, HttpSpansAndEventsFollowTheThreadsTraceparent) {
  LoopbackReceiver receiver;
  DiagnosticsPipeline pipeline(diagnostics_settings(receiver.base(), "", "", "", false));
  TraceScenario scenario;
  scenario.run(pipeline);
  std::string logs;
  std::string traces;
  for (const auto& r : receiver.wait_for(2)) (r.target == "/v1/logs" ? logs : traces) += r.body;
  const std::string trace = std::string(kTraceHex);
  EXPECT_NE(traces.find(R"("traceId":")" + trace + R"(","spanId":")" + scenario.outer_span +
                        R"(","parentSpanId":")" + std::string(kParentHex) + "\""),
            std::string::npos)
      << traces;
  EXPECT_NE(traces.find(R"("traceId":")" + trace + R"(","spanId":")" + scenario.inner_span +
                        R"(","parentSpanId":")" + scenario.outer_span + "\""),
            std::string::npos);
  EXPECT_NE(traces.find(R"("traceId":")" + scenario.other_trace + R"(","spanId":")"),
            std::string::npos);
  // The event inside the inner span carries it; the one after the spans, the traceparent.
  EXPECT_NE(logs.find(R"("traceId":")" + trace + R"(","spanId":")" + scenario.inner_span),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(R"("traceId":")" + trace + R"(","spanId":")" + std::string(kParentHex) +
                      R"(","flags":1)"),
            std::string::npos);
}

TEST(OtlpExport, GrpcSpansAndEventsFollowTheThreadsTraceparent) {
  GrpcReceiver receiver;
  DiagnosticsPipeline pipeline(diagnostics_settings(receiver.endpoint(), "grpc", "", "", false));
  TraceScenario scenario;
  scenario.run(pipeline);
  receiver.wait_for(1, 1);
  // span id -> (trace id, parent span id)
  std::map<std::string, std::pair<std::string, std::string>> spans;
  for (const auto& call : receiver.traces()) {
    for (const auto& span : call.request.resource_spans(0).scope_spans(0).spans()) {
      spans[hex_of(span.span_id())] = {hex_of(span.trace_id()), hex_of(span.parent_span_id())};
      EXPECT_EQ(span.flags(), 1u);
    }
  }
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans.at(scenario.outer_span),
            std::pair(std::string(kTraceHex), std::string(kParentHex)));
  EXPECT_EQ(spans.at(scenario.inner_span), std::pair(std::string(kTraceHex), scenario.outer_span));
  std::map<std::string, std::string> events;  // body -> span id, all in the traceparent's trace
  for (const auto& call : receiver.logs()) {
    for (const auto& record : call.request.resource_logs(0).scope_logs(0).log_records()) {
      EXPECT_EQ(hex_of(record.trace_id()), kTraceHex);
      EXPECT_EQ(record.flags(), 1u);
      events[record.body().string_value()] = hex_of(record.span_id());
    }
  }
  EXPECT_EQ(events, (std::map<std::string, std::string>{{"inside", scenario.inner_span},
                                                        {"outside", std::string(kParentHex)}}));
}

// An https:// endpoint whose receiver speaks no TLS: the export fails and nothing goes in the
// clear.
TEST(OtlpExport, GrpcOverHttpsNeverFallsBackToPlaintext) {
  GrpcReceiver receiver;
  ::testing::internal::CaptureStderr();
  {
    DiagnosticsPipeline pipeline(diagnostics_settings(
        "https://127.0.0.1:" + std::to_string(receiver.port()), "grpc", "", "", true));
    ASSERT_TRUE(pipeline.exporting());
    pipeline.log(event_record(Severity::Info, "oskel::store", "not in the clear"));
    pipeline.flush(10s);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("export to https://127.0.0.1:"), std::string::npos) << err;
  EXPECT_TRUE(receiver.logs().empty());
}

// A self-signed certificate for 127.0.0.1 and its key, in PEM.
struct SelfSignedCertificate {
  std::string cert_pem;
  std::string key_pem;

  SelfSignedCertificate() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, key, EVP_sha256());
    cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    key_pem = pem(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
  }

  template <class Write>
  static std::string pem(Write&& write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
};

// The collector's certificate is verified: trusted (through the trust store the exporter reads,
// here named by SSL_CERT_FILE) the export arrives; untrusted it does not.
TEST(OtlpExport, GrpcOverHttpsVerifiesTheCollector) {
  const SelfSignedCertificate certificate;
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({certificate.key_pem, certificate.cert_pem});
  GrpcReceiver receiver(grpc::Status::OK, grpc::SslServerCredentials(options));
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(receiver.port());
  const std::string trust = ::testing::TempDir() + "oskelc_trusted_collector.pem";
  {
    std::FILE* f = std::fopen(trust.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(certificate.cert_pem.data(), 1, certificate.cert_pem.size(), f);
    std::fclose(f);
  }
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::string saved = before != nullptr ? before : "";
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    if (trusted) {
      ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
    } else {
      ::setenv("SSL_CERT_FILE", "/nonexistent/trust-store.pem", 1);  // gRPC's own roots
    }
    {
      DiagnosticsPipeline pipeline(diagnostics_settings(endpoint, "grpc", "", "", false));
      pipeline.log(event_record(Severity::Info, "oskel::store", trusted ? "trusted" : "untrusted"));
      pipeline.flush(10s);
    }
    const auto logs = receiver.logs();
    if (trusted) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].request.resource_logs(0).scope_logs(0).log_records(0).body().string_value(),
                "trusted");
    } else {
      EXPECT_TRUE(logs.empty());
    }
  }
  if (before != nullptr) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  std::remove(trust.c_str());
}

// A listening socket that never accepts: connections complete in the kernel's backlog and no
// byte is ever answered.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
};

DiagnosticsSettings with_request_timeout(DiagnosticsSettings settings,
                                         std::chrono::milliseconds timeout) {
  settings.request_timeout = timeout;
  return settings;
}

// A request that gets no answer ends at the request time-out, the failure is reported, and the
// next batch goes out on a new connection. Over HTTPS the handshake is bounded the same way.
TEST(OtlpExport, HttpRequestTimeOutEndsASilentRequestAndTheNextBatchGoesOut) {
  {
    // The first request is read and never answered (its connection held for 8 s); the next one
    // is answered.
    LoopbackReceiver receiver({{0}, {200}}, 8s);
    ::testing::internal::CaptureStderr();
    {
      DiagnosticsPipeline pipeline(
          with_request_timeout(diagnostics_settings(receiver.base(), "", "", "", true), 300ms));
      pipeline.log(event_record(Severity::Info, "oskel::store", "first"));
      const auto start = Clock::now();
      pipeline.flush(5s);
      EXPECT_LT(Clock::now() - start, 3s);
      pipeline.log(event_record(Severity::Info, "oskel::store", "second"));
      pipeline.flush(5s);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto requests = receiver.wait_for(2, 1s);
    EXPECT_EQ(requests.size(), 2u);
    if (requests.size() == 2) {
      EXPECT_NE(requests[1].body.find("\"second\""), std::string::npos);
      EXPECT_NE(requests[0].connection, requests[1].connection);
    }
    EXPECT_NE(err.find("export to " + receiver.base() +
                       "/v1/logs failed: reading the response failed: no answer within 300 ms"),
              std::string::npos)
        << err;
  }
  {
    // The TLS handshake is never answered.
    LoopbackReceiver receiver({{0}}, 8s);
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    {
      DiagnosticsPipeline pipeline(with_request_timeout(
          diagnostics_settings("https://127.0.0.1:" + std::to_string(receiver.port()), "", "", "",
                               true),
          300ms));
      pipeline.log(event_record(Severity::Info, "oskel::store", "never shaken"));
      pipeline.flush(5s);
    }
    EXPECT_LT(Clock::now() - start, 3s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed: connecting failed: no answer within 300 ms"), std::string::npos)
        << err;
  }
}

// Requests share one kept-alive connection; when the collector closes it, with notice or
// without, the next request goes on a new one and nothing is lost.
TEST(OtlpExport, HttpRequestsShareOneKeptAliveConnection) {
  struct Case {
    std::string_view name;
    Answer::Then then;
    std::size_t connections;
  };
  const Case cases[] = {{"kept", Answer::Then::Keep, 1},
                        {"closed with notice", Answer::Then::Close, 6},
                        {"closed silently", Answer::Then::CloseSilently, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackReceiver receiver({{200, "", c.then}});
    ::testing::internal::CaptureStderr();
    {
      DiagnosticsPipeline pipeline(diagnostics_settings(receiver.base(), "", "", "", true));
      for (int round = 0; round < 3; ++round) {
        pipeline.log(
            event_record(Severity::Info, "oskel::store", "round " + std::to_string(round)));
        { DiagnosticsSpan span(&pipeline, "oskel::store", "round"); }
        pipeline.flush(10s);
      }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(receiver.wait_for(6).size(), 6u);
    EXPECT_EQ(receiver.connections(), c.connections);
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
  }
}

// Interim answers (1xx) before the final one are read past, whether the request asked for one
// or not: the batch is delivered and the connection kept.
TEST(OtlpExport, HttpReadsPastInterimAnswers) {
  for (int interim : {100, 102, 103}) {
    SCOPED_TRACE(interim);
    Answer answer(200);
    answer.interim = interim;
    LoopbackReceiver receiver({answer});
    ::testing::internal::CaptureStderr();
    {
      DiagnosticsPipeline pipeline(
          diagnostics_settings(receiver.base(), "", "expect=100-continue", "", true));
      for (int round = 0; round < 2; ++round) {
        pipeline.log(event_record(Severity::Info, "oskel::store", "round"));
        pipeline.flush(10s);
      }
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(receiver.wait_for(2).size(), 2u);
    EXPECT_EQ(receiver.connections(), 1u);
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
  }
}

// A collector that cannot take a batch for now (429, 502, 503, 504) gets it again after a
// bounded back-off or the wait it asked for; other failures, and a wait past the request
// time-out, give the batch up at once; at most four attempts in all.
TEST(OtlpExport, HttpRetriesWhatTheCollectorCannotTakeForNow) {
  struct Case {
    std::vector<Answer> script;
    std::size_t requests;
    bool delivered;
    std::chrono::milliseconds at_least;
    std::string_view message;
  };
  const Case cases[] = {
      {{{429}, {200}}, 2, true, 0ms, ""},
      {{{502}, {200}}, 2, true, 0ms, ""},
      {{{503, "Retry-After: 1\r\n"}, {200}}, 2, true, 900ms, ""},
      {{{504}, {200}}, 2, true, 0ms, ""},
      {{{500}, {200}}, 1, false, 0ms, "failed: the collector answered 500"},
      {{{400}, {200}}, 1, false, 0ms, "failed: the collector answered 400"},
      {{{503, "Retry-After: 3600\r\n"}, {200}},
       1,
       false,
       0ms,
       "failed: the collector answered 503 (asked to wait 3600000 ms, past the request time-out)"},
      {{{503}}, 4, false, 0ms, "failed: the collector answered 503 (tried 4 times)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.script[0].status) + " " + c.script[0].headers);
    LoopbackReceiver receiver(c.script);
    ::testing::internal::CaptureStderr();
    Clock::duration took{};
    {
      DiagnosticsPipeline pipeline(diagnostics_settings(receiver.base(), "", "", "", true));
      pipeline.log(event_record(Severity::Info, "oskel::store", "again"));
      const auto start = Clock::now();
      pipeline.flush(10s);
      took = Clock::now() - start;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Nothing more arrives later either.
    const auto requests = receiver.wait_for(c.requests + 1, 300ms);
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) EXPECT_NE(r.body.find("\"again\""), std::string::npos);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 5s);
    if (c.delivered) {
      EXPECT_EQ(err.find("failed"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
  }
}

// gRPC's UNAVAILABLE is tried again, at most four times in all; other statuses are not.
TEST(OtlpExport, GrpcRetriesAnUnavailableCollector) {
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "busy");
  struct Case {
    std::vector<grpc::Status> script;
    std::size_t calls;
    bool delivered;
  };
  const Case cases[] = {
      {{unavailable, grpc::Status::OK}, 2, true},
      {{unavailable}, 4, false},
      {{grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "full"), grpc::Status::OK}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script[0].error_message());
    GrpcReceiver receiver(c.script);
    ::testing::internal::CaptureStderr();
    {
      DiagnosticsPipeline pipeline(diagnostics_settings(receiver.endpoint(), "grpc", "", "", true));
      pipeline.log(event_record(Severity::Info, "oskel::store", "again"));
      pipeline.flush(10s);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    receiver.wait_for(c.calls + 1, 0, 300ms);
    EXPECT_EQ(receiver.logs().size(), c.calls);
    EXPECT_EQ(err.find("failed") == std::string::npos, c.delivered) << err;
  }
}

// Closing the pipeline ends a wait before a retry at once.
TEST(OtlpExport, ClosingThePipelineEndsTheWaitBeforeARetry) {
  LoopbackReceiver receiver({{503, "Retry-After: 5\r\n"}});
  const auto start = Clock::now();
  {
    DiagnosticsPipeline pipeline(diagnostics_settings(receiver.base(), "", "", "", false));
    pipeline.log(event_record(Severity::Info, "oskel::store", "later"));
    EXPECT_EQ(receiver.wait_for(1).size(), 1u);
  }
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// User information in the endpoint is left out before either transport sees the address: the
// records arrive, and neither messages nor requests carry the password.
TEST(OtlpExport, EndpointUserInformationNeverReachesTheTransports) {
  for (bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "grpc" : "http");
    LoopbackReceiver http_receiver;
    GrpcReceiver grpc_receiver;
    const std::string port =
        std::to_string(grpc ? grpc_receiver.port() : static_cast<int>(http_receiver.port()));
    ::testing::internal::CaptureStderr();
    {
      DiagnosticsPipeline pipeline(diagnostics_settings("http://user:pw-S3CRET@127.0.0.1:" + port,
                                                        grpc ? "grpc" : "", "", "", true));
      EXPECT_EQ(*pipeline.settings().endpoint, "http://127.0.0.1:" + port);
      pipeline.log(event_record(Severity::Info, "oskel::store", "delivered"));
      pipeline.flush(10s);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("S3CRET"), std::string::npos) << err;
    EXPECT_NE(err.find("the OTLP endpoint's user information is left out"), std::string::npos)
        << err;
    if (grpc) {
      grpc_receiver.wait_for(1, 0);
      EXPECT_EQ(grpc_receiver.logs().size(), 1u);
      for (const auto& call : grpc_receiver.logs()) {
        for (const auto& [k, v] : call.metadata)
          EXPECT_EQ(v.find("S3CRET"), std::string::npos) << k;
      }
    } else {
      const auto requests = http_receiver.wait_for(1);
      EXPECT_EQ(requests.size(), 1u);
      for (const ReceivedRequest& r : requests) {
        EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + port);
        for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("S3CRET"), std::string::npos) << k;
      }
    }
  }
}

// gRPC's own log lines (here of a failed TLS handshake) reach standard error only with internal
// diagnostics on, and then as internal diagnostics.
TEST(OtlpExport, GrpcLogsNothingOfItsOwnUnlessAsked) {
  GrpcReceiver receiver;  // plaintext: a TLS handshake with it fails
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal ? "internal diagnostics on" : "off");
    ::testing::internal::CaptureStderr();
    {
      DiagnosticsPipeline pipeline(diagnostics_settings(
          "https://127.0.0.1:" + std::to_string(receiver.port()), "grpc", "", "", internal));
      pipeline.log(event_record(Severity::Info, "oskel::store", "not in the clear"));
      pipeline.flush(10s);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!internal) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_NE(err.find("oskel::diagnostics: gRPC: "), std::string::npos) << err;
    for (std::size_t line = 0; line < err.size(); line = err.find('\n', line) + 1) {
      EXPECT_EQ(err.compare(line, 20, "oskel::diagnostics: "), 0) << err.substr(line);
      if (err.find('\n', line) == std::string::npos) break;
    }
  }
}

// An all-zero trace id or span id is invalid: refused like any other bad traceparent, and the
// thread keeps its context.
TEST(OtlpExport, TraceparentWithAnAllZeroIdIsRefused) {
  AmbientTraceparent ambient;
  const std::string_view refused[] = {
      "00-00000000000000000000000000000000-6666666666666666-01",
      "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",
      "00-00000000000000000000000000000000-0000000000000000-00",
  };
  for (std::string_view text : refused) {
    SCOPED_TRACE(text);
    auto set = set_ambient_traceparent(text);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), "the input was not a valid id");
    ASSERT_TRUE(runtime::ambient_traceparent::current());
    EXPECT_EQ(hex_text(*runtime::ambient_traceparent::current()->trace_id), kTraceHex);
  }
  EXPECT_EQ(set_ambient_traceparent(kTraceparent.substr(0, 54)).error().message(),
            "traceparent headers must be 55 bytes");
  EXPECT_TRUE(set_ambient_traceparent("00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-00"));
  EXPECT_EQ(runtime::ambient_traceparent::current()->flags, 0);
}

TEST(OtlpExport, GrpcFlushKeepsItsTimeOutWhenTheReceiverNeverAnswers) {
  SilentListener listener;
  const auto start = std::chrono::steady_clock::now();
  {
    DiagnosticsPipeline pipeline(diagnostics_settings(listener.endpoint(), "grpc", "", "", false));
    pipeline.log(event_record(Severity::Info, "oskel::store", "never acknowledged"));
    { DiagnosticsSpan span(&pipeline, "oskel::store", "never acknowledged"); }
    const auto flush_start = std::chrono::steady_clock::now();
    pipeline.flush(300ms);
    const auto waited = std::chrono::steady_clock::now() - flush_start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
  }
  // Closing the pipeline ends the hanging call at once, not at the call's own deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Internal diagnostics on, an export that fails, and headers whose values are secrets (one of
// them unsendable): the failure and the left-out header are reported by name only.
TEST(OtlpExport, HeaderValuesNeverAppearInMessages) {
  constexpr std::string_view kHeaders =
      "authorization=Bearer%20s3cr3t-token,x-broken=s3cr3t%0Anext";
  for (bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "grpc" : "http");
    LoopbackReceiver http_receiver(/*status=*/500);
    GrpcReceiver grpc_receiver(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad credentials"));
    ::testing::internal::CaptureStderr();
    {
      DiagnosticsPipeline pipeline(
          diagnostics_settings(grpc ? grpc_receiver.endpoint() : http_receiver.base(),
                               grpc ? "grpc" : "", kHeaders, "", true));
      pipeline.log(event_record(Severity::Info, "oskel::store", "rejected"));
      pipeline.flush(10s);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (grpc) {
      grpc_receiver.wait_for(1, 0);
      ASSERT_EQ(grpc_receiver.logs().size(), 1u);
      EXPECT_EQ(grpc_receiver.logs()[0].metadata.at("authorization"), "Bearer s3cr3t-token");
      EXPECT_EQ(grpc_receiver.logs()[0].metadata.count("x-broken"), 0u);
    } else {
      const auto requests = http_receiver.wait_for(1);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer s3cr3t-token");
      EXPECT_EQ(requests[0].headers.count("x-broken"), 0u);
    }
    EXPECT_NE(err.find("export to http://127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find("failed: the collector answered"), std::string::npos) << err;
    EXPECT_NE(err.find("\"x-broken\""), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
  }
}

// No endpoint, or one that is no http:// or https:// address: nothing exports, spans are inert
// and a flush returns at once.
TEST(OtlpExport, WithoutAUsableEndpointNothingIsExported) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "grpc"}, {"collector:4317", "grpc"}, {"ftp://collector", ""}};
  for (const auto& [endpoint, protocol] : cases) {
    SCOPED_TRACE(endpoint);
    DiagnosticsPipeline pipeline(diagnostics_settings(endpoint, protocol, "", "", false));
    EXPECT_FALSE(pipeline.exporting());
    {
      DiagnosticsSpan span(&pipeline, "oskel::store", "begin {query}");
      EXPECT_TRUE(span.span().name.empty());
      // Events inside an inert span keep the thread's own context.
      EXPECT_FALSE(ThreadTraceContext::current().span_id);
    }
    pipeline.log(event_record(Severity::Info, "oskel::store", "dropped"));
    const auto start = std::chrono::steady_clock::now();
    pipeline.flush(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(pipeline.dropped(), 0u);
  }
}

// The store's entry points at the C interface run on a span exported in the calling thread's
// trace, with the entry point's property and failure text.
TEST(OtlpExport, StoreEntryPointSpansAreExportedInTheThreadsTrace) {
  LoopbackReceiver receiver;
  if (!install_diagnostics(diagnostics_settings(receiver.base(), "", "", "", false))) {
    GTEST_SKIP() << "diagnostics were installed by an earlier test of this process";
  }
  {
    AmbientTraceparent ambient;
    auto compiled = in_exported_store_span(
        "predicate {filter}", "filter", "a >",
        [](query::StoreSpan& span) { return query::compile_predicate_in_span(span, "a >"); });
    EXPECT_FALSE(compiled);
  }
  installed_diagnostics()->flush(10s);
  std::string traces;
  for (const auto& r : receiver.wait_for(1)) {
    if (r.target == "/v1/traces") traces += r.body;
  }
  EXPECT_NE(traces.find(R"("traceId":")" + std::string(kTraceHex)), std::string::npos) << traces;
  EXPECT_NE(traces.find(R"("parentSpanId":")" + std::string(kParentHex) + "\""), std::string::npos);
  EXPECT_NE(traces.find(R"("name":"predicate {filter}")"), std::string::npos);
  EXPECT_NE(traces.find(R"({"key":"filter","value":{"stringValue":"a >"}})"), std::string::npos);
  EXPECT_NE(traces.find(R"({"key":"error","value":{"stringValue":")"), std::string::npos);
  // The failed entry point's span has an error status.
  EXPECT_NE(traces.find(R"("status":{"message":")"), std::string::npos) << traces;
  EXPECT_NE(traces.find(R"(,"code":2})"), std::string::npos) << traces;
}

// The store layer's and the network transport's events reach the installed exporter as log
// records with their level, message, properties and target.
TEST(OtlpExport, StoreAndNetworkEventsAreExported) {
  LoopbackReceiver receiver;
  if (!install_diagnostics(diagnostics_settings(receiver.base(), "", "", "", false))) {
    GTEST_SKIP() << "diagnostics were installed by an earlier test of this process";
  }
  std::array<std::uint8_t, 16> instance{};
  instance[0] = 0xab;
  instance[15] = 0x01;
  assembly::emit_store_opened(instance);
  net::emit_event(net::EventLevel::kWarn, net::kServerTarget, "unsupported version {version}",
                  {{"version", "7"}});
  installed_diagnostics()->flush(10s);
  std::string logs;
  for (const auto& r : receiver.wait_for(1)) {
    if (r.target == "/v1/logs") logs += r.body;
  }
  const std::string id = "ab000000000000000000000000000001";
  const std::string expected[] = {
      R"("severityNumber":5,"severityText":"DEBUG",)"
      R"("body":{"stringValue":"opened byte storage for )" +
          id + R"("},"attributes":[{"key":"instance_id","value":{"stringValue":")" + id +
          R"("}},{"key":"target","value":{"stringValue":"oskel::store"}}])",
      R"("severityNumber":13,"severityText":"WARN",)"
      R"("body":{"stringValue":"unsupported version 7"},"attributes":[)"
      R"({"key":"version","value":{"stringValue":"7"}},)"
      R"({"key":"target","value":{"stringValue":"oskelnet::server"}}])",
  };
  for (const std::string& record : expected) {
    EXPECT_NE(logs.find(record), std::string::npos) << record << "\n" << logs;
  }
}

}  // namespace
}  // namespace oskel::c
