// Diagnostics through the library's exports alone: a host loads liboskelc.so with dlopen, sets up
// OTLP export to a receiver on the loopback interface, sets its thread's traceparent and uses a
// store; the store's spans and the set-up's own event arrive in the host's trace, with the
// headers and the resource. Each test is its own process: set-up happens once per process.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "oskel.h"
#include "otlp_grpc_receiver.h"
#include "otlp_loopback_receiver.h"

namespace oskel::c {
namespace {

constexpr std::string_view kTraceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// The exports the tests use, looked up by name.
struct Library {
  void* handle = dlopen(OSKELC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  decltype(&oskel_diagnostics_init) init =
      load<decltype(&oskel_diagnostics_init)>("oskel_diagnostics_init");
  decltype(&oskel_diagnostics_flush) flush =
      load<decltype(&oskel_diagnostics_flush)>("oskel_diagnostics_flush");
  decltype(&oskel_diagnostics_traceparent_set) traceparent_set =
      load<decltype(&oskel_diagnostics_traceparent_set)>("oskel_diagnostics_traceparent_set");
  decltype(&oskel_diagnostics_traceparent_clear) traceparent_clear =
      load<decltype(&oskel_diagnostics_traceparent_clear)>("oskel_diagnostics_traceparent_clear");
  decltype(&oskel_store_open) store_open = load<decltype(&oskel_store_open)>("oskel_store_open");
  decltype(&oskel_store_close) store_close =
      load<decltype(&oskel_store_close)>("oskel_store_close");
  decltype(&oskel_predicate_create) predicate_create =
      load<decltype(&oskel_predicate_create)>("oskel_predicate_create");
  decltype(&oskel_predicate_release) predicate_release =
      load<decltype(&oskel_predicate_release)>("oskel_predicate_release");
  decltype(&oskel_last_result) last_result =
      load<decltype(&oskel_last_result)>("oskel_last_result");
  decltype(&oskel_query_begin) query_begin =
      load<decltype(&oskel_query_begin)>("oskel_query_begin");
  decltype(&oskel_query_next) query_next = load<decltype(&oskel_query_next)>("oskel_query_next");
  decltype(&oskel_query_end) query_end = load<decltype(&oskel_query_end)>("oskel_query_end");
  decltype(&oskel_cancellationtoken_create) token_create =
      load<decltype(&oskel_cancellationtoken_create)>("oskel_cancellationtoken_create");
  decltype(&oskel_cancellationtoken_release) token_release =
      load<decltype(&oskel_cancellationtoken_release)>("oskel_cancellationtoken_release");

  template <class F>
  F load(const char* name) {
    return handle == nullptr ? nullptr : reinterpret_cast<F>(dlsym(handle, name));
  }

  OskelResult init_text(std::string_view endpoint, std::string_view protocol,
                        std::string_view headers, std::string_view attributes,
                        int32_t internal = 0) {
    return init(bytes(endpoint), endpoint.size(), bytes(protocol), protocol.size(), bytes(headers),
                headers.size(), bytes(attributes), attributes.size(), internal);
  }

  static const uint8_t* bytes(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
  }

  // The calling thread's latest result message.
  std::string last_message() {
    uint8_t buf[512];
    size_t len = 0;
    OskelResult stored = 0;
    if (last_result(buf, sizeof buf, &len, &stored) != 0) return "(no message)";
    return std::string(reinterpret_cast<const char*>(buf), len);
  }

  // Opens a store in a fresh directory, compiles `filter` as a predicate and closes it all again.
  void compile_predicate(std::string_view filter) {
    char dir[] = "/tmp/oskelc_diag_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/stem.oskel";
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.worker_threads = 1;
    OskelStore* store = nullptr;
    ASSERT_EQ(store_open(bytes(path), path.size(), &limits, &store), 0u);
    OskelPredicate* predicate = nullptr;
    EXPECT_EQ(predicate_create(store, bytes(filter), filter.size(), &predicate), 0u);
    if (predicate != nullptr) {
      EXPECT_EQ(predicate_release(predicate), 0u);
    }
    EXPECT_EQ(store_close(store), 0u);
    std::filesystem::remove_all(dir);
  }

  // Opens a store in a fresh directory, runs `text` to its end and closes it all again.
  void run_query(std::string_view text) {
    char dir[] = "/tmp/oskelc_diag_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/stem.oskel";
    OskelLimits limits;
    std::memset(&limits, 0, sizeof limits);
    limits.worker_threads = 1;
    OskelStore* store = nullptr;
    ASSERT_EQ(store_open(bytes(path), path.size(), &limits, &store), 0u);
    OskelCancellationToken* token = nullptr;
    ASSERT_EQ(token_create(&token), 0u);
    OskelQuery* cursor = nullptr;
    EXPECT_EQ(query_begin(store, bytes(text), text.size(), token, &cursor), 0u) << last_message();
    if (cursor != nullptr) {
      const uint8_t* row = nullptr;
      size_t len = 0;
      while (query_next(cursor, &row, &len) == 0) {}
      EXPECT_EQ(query_end(cursor), 0u);
    }
    EXPECT_EQ(token_release(token), 0u);
    EXPECT_EQ(store_close(store), 0u);
    std::filesystem::remove_all(dir);
  }
};

std::string hex_of(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(DiagnosticsExports, GrpcExportCarriesTheHostsTraceHeadersAndResource) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  testing::GrpcReceiver receiver;
  testing::GrpcReceiver second;
  ASSERT_EQ(lib.init_text(receiver.endpoint(), "grpc", "authorization=Bearer%20t0ken",
                          "service.name=host"),
            0u);
  // A second set-up answers Ok and changes nothing: everything still goes to the first receiver.
  ASSERT_EQ(lib.init_text(second.endpoint(), "grpc", "", ""), 0u);
  ASSERT_EQ(lib.traceparent_set(Library::bytes(kTraceparent), kTraceparent.size()), 0u);
  lib.compile_predicate("a > 1");
  ASSERT_EQ(lib.traceparent_clear(), 0u);
  ASSERT_EQ(lib.flush(10), 0u);
  receiver.wait_for(1, 1);

  const auto logs = receiver.logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].metadata.at("authorization"), "Bearer t0ken");
  std::map<std::string, std::string> resource;
  for (const auto& kv : logs[0].request.resource_logs(0).resource().attributes()) {
    resource[kv.key()] = kv.value().string_value();
  }
  EXPECT_EQ(resource.at("service.name"), "host");
  EXPECT_EQ(resource.count("telemetry.sdk.name"), 1u);
  EXPECT_EQ(resource.count("telemetry.sdk.language"), 1u);
  EXPECT_EQ(resource.count("telemetry.sdk.version"), 1u);
  bool initialized = false;
  for (const auto& call : logs) {
    for (const auto& record : call.request.resource_logs(0).scope_logs(0).log_records()) {
      initialized = initialized || record.body().string_value() == "initialized diagnostics";
    }
  }
  EXPECT_TRUE(initialized);

  bool predicate_span = false;
  for (const auto& call : receiver.traces()) {
    EXPECT_EQ(call.metadata.at("authorization"), "Bearer t0ken");
    for (const auto& span : call.request.resource_spans(0).scope_spans(0).spans()) {
      if (span.name() != "predicate {filter}") continue;
      predicate_span = true;
      EXPECT_EQ(hex_of(span.trace_id()), "0af7651916cd43dd8448eb211c80319c");
      EXPECT_EQ(hex_of(span.parent_span_id()), "b7ad6b7169203331");
      EXPECT_EQ(span.flags(), 1u);
    }
  }
  EXPECT_TRUE(predicate_span);
  EXPECT_TRUE(second.logs().empty());
  EXPECT_TRUE(second.traces().empty());
}

// A collector that takes connections and never answers: the flush returns Ok within its
// time-out, and the process ends normally with the export still pending.
TEST(DiagnosticsExports, GrpcFlushKeepsItsTimeOutWhenTheReceiverNeverAnswers) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ASSERT_EQ(lib.init_text(endpoint, "grpc", "authorization=s3cr3t", ""), 0u);
  lib.compile_predicate("a > 1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lib.flush(1), 0u);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(4));
}

// A collector that refuses connections, with internal diagnostics on: the failure is reported on
// standard error, never with the headers' values.
TEST(DiagnosticsExports, GrpcExportFailureIsReportedWithoutTheHeaders) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  std::string endpoint;
  {
    testing::GrpcReceiver gone;  // a port that was just in use and is closed again
    endpoint = gone.endpoint();
  }
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(lib.init_text(endpoint, "grpc", "authorization=Bearer%20s3cr3t,x-bad=s3cr3t%0A", "",
                          /*internal=*/0x101),
            0u);
  lib.compile_predicate("a > 1");
  EXPECT_EQ(lib.flush(5), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("internal diagnostics are enabled"), std::string::npos) << err;
  EXPECT_NE(err.find("export to " + endpoint + " failed: the collector answered"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\"x-bad\""), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
}

TEST(DiagnosticsExports, HttpExportCarriesTheHostsTrace) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  testing::LoopbackReceiver receiver;
  ASSERT_EQ(lib.init_text(receiver.base(), "http/json", "x-api-key=k3y", "service.name=host"), 0u);
  ASSERT_EQ(lib.traceparent_set(Library::bytes(kTraceparent), kTraceparent.size()), 0u);
  lib.compile_predicate("a > 1");
  ASSERT_EQ(lib.flush(10), 0u);
  std::string traces;
  for (const auto& r : receiver.wait_for(2)) {
    EXPECT_EQ(r.headers.at("x-api-key"), "k3y");
    if (r.target == "/v1/traces") traces += r.body;
  }
  EXPECT_NE(traces.find(R"("traceId":"0af7651916cd43dd8448eb211c80319c")"), std::string::npos)
      << traces;
  EXPECT_NE(
      traces.find(R"("parentSpanId":"b7ad6b7169203331","flags":1,"name":"predicate {filter}")"),
      std::string::npos)
      << traces;
}

// The span of the vertex a query's cursor pulls is exported in the host's trace, as a child of the
// query's own span.
TEST(DiagnosticsExports, VertexSpansJoinTheHostsTrace) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  testing::LoopbackReceiver receiver;
  ASSERT_EQ(lib.init_text(receiver.base(), "http/json", "", ""), 0u);
  ASSERT_EQ(lib.traceparent_set(Library::bytes(kTraceparent), kTraceparent.size()), 0u);
  lib.run_query("select 1 + 2");
  ASSERT_EQ(lib.flush(10), 0u);
  std::string traces;
  for (const auto& r : receiver.wait_for(2)) {
    if (r.target == "/v1/traces") traces += r.body;
  }
  const std::size_t vertex = traces.find(R"("name":"immediate vertex scalar | transform")");
  ASSERT_NE(vertex, std::string::npos) << traces;
  // The span record that holds the name: its trace is the host's.
  const std::size_t start = traces.rfind(R"({"traceId":)", vertex);
  ASSERT_NE(start, std::string::npos) << traces;
  EXPECT_TRUE(std::string_view(traces).substr(start).starts_with(
      R"({"traceId":"0af7651916cd43dd8448eb211c80319c","spanId":)"))
      << traces.substr(start, 200);
  EXPECT_NE(traces.find(R"("location","value":{"stringValue":"immediate"})", start),
            std::string::npos)
      << traces.substr(start, 600);
}

// Opening a store reports it in the host's trace: the store layer's debug event, named after the
// store's instance id, which it also carries as an attribute.
TEST(DiagnosticsExports, HttpExportCarriesTheStoreOpenedEvent) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  testing::LoopbackReceiver receiver;
  ASSERT_EQ(lib.init_text(receiver.base(), "http/json", "", ""), 0u);
  ASSERT_EQ(lib.traceparent_set(Library::bytes(kTraceparent), kTraceparent.size()), 0u);
  lib.compile_predicate("a > 1");
  ASSERT_EQ(lib.flush(10), 0u);
  std::string logs;
  for (const auto& r : receiver.wait_for(2)) {
    if (r.target == "/v1/logs") logs += r.body;
  }
  constexpr std::string_view kBody = R"("body":{"stringValue":"opened byte storage for )";
  const std::size_t at = logs.find(kBody);
  ASSERT_NE(at, std::string::npos) << logs;
  const std::string id = logs.substr(at + kBody.size(), 32);
  ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  ASSERT_EQ(logs.substr(at + kBody.size() + 32, 2), "\"}") << logs.substr(at, 100);
  const std::size_t start = logs.rfind(R"({"timeUnixNano":)", at);
  const std::size_t end = logs.find(R"("observedTimeUnixNano":)", at);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string record = logs.substr(start, end - start);
  EXPECT_NE(record.find(R"("severityNumber":5,"severityText":"DEBUG")"), std::string::npos)
      << record;
  EXPECT_NE(record.find(R"({"key":"instance_id","value":{"stringValue":")" + id + "\"}}"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find(R"({"key":"target","value":{"stringValue":"oskel::store"}})"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find(R"("traceId":"0af7651916cd43dd8448eb211c80319c")"), std::string::npos)
      << record;
}

// A traceparent with an all-zero trace id or span id is invalid: refused with InternalError and
// the parse message, and the thread keeps the context it had, so later spans and events stay in
// the host's trace (never a span id without a trace id).
TEST(DiagnosticsExports, TraceparentWithAnAllZeroIdIsRefused) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  testing::LoopbackReceiver receiver;
  ASSERT_EQ(lib.init_text(receiver.base(), "http/json", "", ""), 0u);
  ASSERT_EQ(lib.traceparent_set(Library::bytes(kTraceparent), kTraceparent.size()), 0u);
  for (std::string_view text : {"00-00000000000000000000000000000000-6666666666666666-01",
                                "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01"}) {
    SCOPED_TRACE(text);
    const OskelResult r = lib.traceparent_set(Library::bytes(text), text.size());
    EXPECT_EQ(OSKEL_RESULT_KIND(r), OSKEL_INTERNAL_ERROR);
    EXPECT_EQ(lib.last_message(), "the input was not a valid id.\n");
  }
  lib.compile_predicate("a > 1");
  ASSERT_EQ(lib.flush(10), 0u);
  std::string traces;
  std::string logs;
  for (const auto& r : receiver.wait_for(2)) (r.target == "/v1/traces" ? traces : logs) += r.body;
  EXPECT_NE(traces.find(R"("traceId":"0af7651916cd43dd8448eb211c80319c")"), std::string::npos)
      << traces;
  EXPECT_NE(
      traces.find(R"("parentSpanId":"b7ad6b7169203331","flags":1,"name":"predicate {filter}")"),
      std::string::npos)
      << traces;
  EXPECT_EQ(traces.find("6666666666666666"), std::string::npos) << traces;
  EXPECT_EQ(logs.find("6666666666666666"), std::string::npos) << logs;
}

}  // namespace
}  // namespace oskel::c
