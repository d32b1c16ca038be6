// The diagnostics settings (targets, protocol choice, key-value lists) and the OTLP/HTTP export
// of the pipeline against a collector on the loopback interface.

#include "diagnostics_pipeline.h"
#include "otlp_loopback_receiver.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

namespace oskel::c {
namespace {

using tcp = boost::asio::ip::tcp;

TEST(DiagnosticsSettings, TargetsProtocolAndLists) {
  auto http_base = diagnostics_settings("http://c:4318", "http/json", "a=1", "", false);
  EXPECT_EQ(http_base.logs_target(), "http://c:4318/v1/logs");
  EXPECT_EQ(http_base.traces_target(), "http://c:4318/v1/traces");
  // Joined unchanged: a trailing slash doubles.
  EXPECT_EQ(diagnostics_settings("http://c/", "", "", "", false).logs_target(),
            "http://c//v1/logs");
  // Only "grpc" itself selects gRPC, whose targets are the endpoint.
  EXPECT_EQ(diagnostics_settings("http://c", "GRPC", "", "", false).protocol, OtlpProtocol::Http);
  auto grpc = diagnostics_settings("http://c", "grpc", "", "", false);
  EXPECT_EQ(grpc.protocol, OtlpProtocol::Grpc);
  EXPECT_EQ(grpc.logs_target(), "http://c");
  // No endpoint: no protocol, no headers, no exporter.
  auto none = diagnostics_settings("", "grpc", "authorization=secret", "", false);
  EXPECT_FALSE(none.endpoint);
  EXPECT_TRUE(none.headers.empty());
  EXPECT_FALSE(DiagnosticsPipeline(none).exporting());
  // Lists; one that does not parse is empty. The three sdk attributes always come first.
  EXPECT_EQ(parse_key_values("k1=v1, k2 = v%20two"), (KeyValues{{"k1", "v1"}, {"k2", "v two"}}));
  EXPECT_TRUE(parse_key_values("k1=,=x").empty());
  auto attrs = diagnostics_settings("", "", "", "service.name=host", false).resource;
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0].first, "telemetry.sdk.name");
  EXPECT_EQ(attrs[1].first, "telemetry.sdk.language");
  EXPECT_EQ(attrs[2].first, "telemetry.sdk.version");
  EXPECT_EQ(attrs[3], (std::pair<std::string, std::string>{"service.name", "host"}));
}

// A resource's keys are unique: a key given twice keeps its last value, and one of the sdk's
// keys given by the host replaces the default in its place.
TEST(DiagnosticsSettings, ResourceKeysAreUniqueAndTheLastValueWins) {
  EXPECT_EQ(
      diagnostics_settings("", "", "",
                           "service.name=one,service.name=two,telemetry.sdk.language=python", false)
          .resource,
      (KeyValues{{"telemetry.sdk.name", "oskel-diagnostics"},
                 {"telemetry.sdk.language", "python"},
                 {"telemetry.sdk.version", "0.1.0"},
                 {"service.name", "two"}}));
  EXPECT_EQ(diagnostics_settings("", "", "", "a=1,b=2,a=3", false).resource.size(), 5u);
}

TEST(DiagnosticsSettings, HttpTargets) {
  auto t = parse_http_target("https://collector.example:4318/base/v1/logs");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->tls);
  EXPECT_EQ(t->host, "collector.example");
  EXPECT_EQ(t->port, "4318");
  EXPECT_EQ(t->path, "/base/v1/logs");
  EXPECT_EQ(t->authority, "collector.example:4318");
  auto plain = parse_http_target("http://[::1]/v1/logs");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "::1");
  EXPECT_EQ(plain->port, "80");
  EXPECT_EQ(plain->authority, "[::1]");
  EXPECT_EQ(parse_http_target("http://[::1]:4318")->authority, "[::1]:4318");
  EXPECT_FALSE(parse_http_target("ftp://x/v1/logs"));
  EXPECT_FALSE(parse_http_target("http:///v1/logs"));
  // User information is never taken in, so nothing can send or show it.
  EXPECT_FALSE(parse_http_target("http://user:pw@collector:4318/v1/logs"));
  EXPECT_TRUE(parse_http_target("http://collector:4318/v1/a@b"));
}

TEST(DiagnosticsSettings, RetryAfterValues) {
  using std::chrono::milliseconds;
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
  struct Case {
    std::string_view value;
    std::chrono::system_clock::time_point now;
    std::optional<milliseconds> wait;
  };
  const Case cases[] = {
      {"0", date, milliseconds(0)},
      {"120", date, milliseconds(120'000)},
      {" 7\t", date, milliseconds(7'000)},
      {"99999999999999999999999", date, milliseconds(1'000'000'000'000)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date - std::chrono::seconds(5), milliseconds(5'000)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date + std::chrono::seconds(5), milliseconds(0)},
      {"Thu, 29 Feb 1996 00:00:00 GMT", date,
       milliseconds(std::int64_t{1'000} * (825'552'000 - 784'111'777))},
      {"Sun, 06 Nov 1994 08:49:37 UTC", date, std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", date, std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", date, std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", date, std::nullopt},
      {"-1", date, std::nullopt},
      {"1.5", date, std::nullopt},
      {"", date, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value, c.now), c.wait);
  }
}

TEST(DiagnosticsPipeline, ExportsQueuedEventsAsOtlpJsonAndFlushWaitsForThem) {
  testing::LoopbackReceiver collector;
  auto settings = diagnostics_settings(collector.base(), "http/json", "x-api-key=k3y",
                                       "service.name=host", false);
  DiagnosticsPipeline pipeline(settings);
  ASSERT_TRUE(pipeline.exporting());
  LogRecord r;
  r.time_unix_nano = 1234;
  r.severity = Severity::Error;
  r.target = "oskel::c_abi";
  r.body = "panic intercepted at the ABI boundary";
  r.attributes = {{"err", "internal panic with 'x\"y'"}};
  r.trace_id = std::array<std::uint8_t, 16>{0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  r.span_id = std::array<std::uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 2};
  r.flags = 1;
  pipeline.log(r);
  pipeline.flush(std::chrono::seconds(10));
  const auto received = collector.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  const auto& req = received[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/logs");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  EXPECT_EQ(req.headers.at("x-api-key"), "k3y");
  const std::string& body = req.body;
  EXPECT_NE(body.find(R"({"key":"service.name","value":{"stringValue":"host"}})"),
            std::string::npos);
  EXPECT_NE(body.find(R"("timeUnixNano":"1234","severityNumber":17,"severityText":"ERROR")"),
            std::string::npos);
  EXPECT_NE(body.find(R"({"key":"err","value":{"stringValue":"internal panic with 'x\"y'"}})"),
            std::string::npos);
  EXPECT_NE(
      body.find(
          R"("traceId":"ab000000000000000000000000000001","spanId":"0000000000000002","flags":1)"),
      std::string::npos);
}

TEST(DiagnosticsPipeline, FlushIsBoundedByItsTimeOut) {
  // A collector that accepts the connection but never answers.
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string endpoint =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  DiagnosticsPipeline pipeline(diagnostics_settings(endpoint, "", "", "", false));
  pipeline.log(LogRecord{});
  const auto start = std::chrono::steady_clock::now();
  pipeline.flush(std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  accepted.close();  // the exporter's request fails and the pipeline can stop
}

TEST(DiagnosticsPipeline, TheQueueIsBounded) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string endpoint =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  {
    DiagnosticsPipeline pipeline(diagnostics_settings(endpoint, "", "", "", false));
    for (std::size_t i = 0;
         i < DiagnosticsPipeline::kQueueLimit + DiagnosticsPipeline::kBatchLimit + 10; ++i)
      pipeline.log(LogRecord{});
    EXPECT_GE(pipeline.dropped(), 10u);
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    accepted.close();
    acceptor.close();  // later batches fail to connect, and the pipeline drains and stops
  }
}

}  // namespace
}  // namespace oskel::c
