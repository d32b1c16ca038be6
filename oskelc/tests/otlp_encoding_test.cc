// The encodings of exported records (OTLP/JSON bodies and the protocol-buffer messages of the
// gRPC services, checked against bytes written from the field numbers) and the small pieces the
// transports need: gRPC metadata, channel targets and addresses fit to show.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics_pipeline.h"
#include "otlp_grpc_transport.h"
#include "otlp_proto.h"

namespace oskel::c {
namespace {

SpanRecord sample_span() {
  SpanRecord s;
  for (std::uint8_t i = 0; i < 16; ++i) s.trace_id[i] = static_cast<std::uint8_t>(0x01 + i);
  for (std::uint8_t i = 0; i < 8; ++i) s.span_id[i] = static_cast<std::uint8_t>(0x11 + i);
  s.parent_span_id = SpanId{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
  s.flags = 1;
  s.target = "t";
  s.name = "s";
  s.start_unix_nano = 0x0102030405060708;
  s.end_unix_nano = 0x1112131415161718;
  return s;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(OtlpEncoding, TracesJsonBody) {
  SpanRecord root = sample_span();
  root.parent_span_id.reset();
  root.attributes = {{"query", "a \"b\""}};
  const std::string body = otlp_traces_body({{"k", "v"}}, {sample_span(), root});
  EXPECT_EQ(
      body,
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"k","value":{"stringValue":"v"}}]},)"
      R"("scopeSpans":[{"scope":{"name":"oskel"},"spans":[)"
      R"({"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"1112131415161718",)"
      R"("parentSpanId":"2122232425262728","flags":1,"name":"s","kind":1,)"
      R"("startTimeUnixNano":"72623859790382856","endTimeUnixNano":"1230066625199609624",)"
      R"("attributes":[{"key":"target","value":{"stringValue":"t"}}]},)"
      R"({"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"1112131415161718",)"
      R"("flags":1,"name":"s","kind":1,)"
      R"("startTimeUnixNano":"72623859790382856","endTimeUnixNano":"1230066625199609624",)"
      R"("attributes":[{"key":"query","value":{"stringValue":"a \"b\""}},)"
      R"({"key":"target","value":{"stringValue":"t"}}]}]}]}]})");
  // A failed span carries an error status with its message.
  SpanRecord failed = root;
  failed.attributes.clear();
  failed.error = "no \"such\" file";
  EXPECT_NE(otlp_traces_body({}, {failed})
                .find(R"("attributes":[{"key":"target","value":{"stringValue":"t"}}],)"
                      R"("status":{"message":"no \"such\" file","code":2}})"),
            std::string::npos)
      << otlp_traces_body({}, {failed});
  EXPECT_EQ(
      otlp_traces_body({}, {}),
      R"({"resourceSpans":[{"resource":{"attributes":[]},"scopeSpans":[{"scope":{"name":"oskel"},"spans":[]}]}]})");
}

TEST(OtlpEncoding, SpanMessageBytesFollowTheFieldNumbers) {
  const auto request = otlp_traces_request({{"k", "v"}}, {sample_span()});
  const std::string span = request.resource_spans(0).scope_spans(0).spans(0).SerializeAsString();
  const std::string expected =
      bytes({0x0a, 0x10, 1,    2,    3,    4,    5,    6,    7,    8,
             9,    10,   11,   12,   13,   14,   15,   16,                // 1 trace_id
             0x12, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // 2 span_id
             0x22, 0x08, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,  // 4 parent
             0x2a, 0x01, 's',                                             // 5 name
             0x30, 0x01,                                                  // 6 kind
             0x39, 8,    7,    6,    5,    4,    3,    2,    1,           // 7 start
             0x41, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,        // 8 end
             0x4a, 0x0d, 0x0a, 0x06, 't',  'a',  'r',  'g',  'e',  't',   // 9 attribute
             0x12, 0x03, 0x0a, 0x01, 't',                                 //   its value
             0x85, 0x01, 1,    0,    0,    0});                           // 16 flags
  EXPECT_EQ(span, expected);
  // The whole request reads back, and a truncated one does not.
  const std::string wire = request.SerializeAsString();
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.SerializeAsString(), wire);
  EXPECT_EQ(back.resource_spans(0).resource().attributes(0).key(), "k");
  EXPECT_EQ(back.resource_spans(0).scope_spans(0).scope().name(), "oskel");
  EXPECT_FALSE(back.ParseFromString(wire.substr(0, wire.size() - 3)));

  // A failed span's status: field 15 with its message (2) and code ERROR (3 = 2), before flags.
  SpanRecord failed = sample_span();
  failed.error = "boom";
  const std::string failed_span = otlp_traces_request({}, {failed})
                                      .resource_spans(0)
                                      .scope_spans(0)
                                      .spans(0)
                                      .SerializeAsString();
  const std::string status = bytes({0x7a, 0x08, 0x12, 0x04, 'b', 'o', 'o', 'm', 0x18, 0x02});
  EXPECT_EQ(failed_span, expected.substr(0, expected.size() - 6) + status +
                             expected.substr(expected.size() - 6));
}

TEST(OtlpEncoding, LogRecordMessageBytesFollowTheFieldNumbers) {
  LogRecord r;
  r.time_unix_nano = 1;
  r.observed_time_unix_nano = 2;
  r.severity = Severity::Info;
  r.target = "m";
  r.body = "b";
  r.trace_id = TraceId{};
  r.trace_id->fill(0xaa);
  r.span_id = SpanId{};
  r.span_id->fill(0xbb);
  r.flags = 1;
  const auto request = otlp_logs_request({}, {r});
  const std::string record =
      request.resource_logs(0).scope_logs(0).log_records(0).SerializeAsString();
  std::string expected = bytes({0x09, 1,    0,    0,    0,    0,   0,   0,   0,  // 1 time
                                0x10, 0x09,                                      // 2 severity
                                0x1a, 0x04, 'I',  'N',  'F',  'O',               // 3 its text
                                0x2a, 0x03, 0x0a, 0x01, 'b',                     // 5 body
                                0x32, 0x0d, 0x0a, 0x06, 't',  'a', 'r', 'g', 'e',
                                't',  0x12, 0x03, 0x0a, 0x01, 'm',  // 6 attribute
                                0x45, 1,    0,    0,    0,          // 8 flags
                                0x4a, 0x10});                       // 9 trace_id
  expected += std::string(16, '\xaa');
  expected += bytes({0x52, 0x08});  // 10 span_id
  expected += std::string(8, '\xbb');
  expected += bytes({0x59, 2, 0, 0, 0, 0, 0, 0, 0});  // 11 observed time
  EXPECT_EQ(record, expected);
  // Outside a trace no ids travel.
  LogRecord plain;
  plain.body = "x";
  const auto lone = otlp_logs_request({}, {plain}).resource_logs(0).scope_logs(0).log_records(0);
  EXPECT_TRUE(lone.trace_id().empty());
  EXPECT_TRUE(lone.span_id().empty());
}

TEST(OtlpEncoding, GrpcMetadataFromHeaders) {
  struct Case {
    std::string name;
    std::string value;
    std::string sent_as;  // empty: left out
  };
  const std::vector<Case> cases = {
      {"x-api-key", "k", "x-api-key"},
      {"Authorization", "Bearer t", "authorization"},
      {"x.team_1", "blue", "x.team_1"},
      {"x-trace-bin", std::string("\x00\x01\xff", 3), "x-trace-bin"},
      {"x-line", "a\nb", ""},
      {"x-high", "caf\xc3\xa9", ""},
      {"grpc-timeout", "1S", ""},
      {"x key", "v", ""},
      {":authority", "v", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> skipped;
    const KeyValues out = grpc_metadata({{c.name, c.value}}, skipped);
    if (c.sent_as.empty()) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(skipped, std::vector<std::string>{c.name});
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].first, c.sent_as);
      EXPECT_EQ(out[0].second, c.value);
      EXPECT_TRUE(skipped.empty());
    }
  }
}

TEST(OtlpEncoding, ChannelTargetsAndShownAddresses) {
  EXPECT_EQ(grpc_channel_target(*parse_http_target("http://collector:4317")), "collector:4317");
  EXPECT_EQ(grpc_channel_target(*parse_http_target("https://collector")), "collector:443");
  EXPECT_EQ(grpc_channel_target(*parse_http_target("http://[::1]:4317/ignored")), "[::1]:4317");
  EXPECT_EQ(shown_address("https://user:pa55@collector:4318/v1/logs"),
            "https://collector:4318/v1/logs");
  EXPECT_EQ(shown_address("http://collector/v1/a@b"), "http://collector/v1/a@b");
  EXPECT_EQ(shown_address("http://collector:4318"), "http://collector:4318");
  EXPECT_TRUE(sendable_http_header("x-api-key", "k"));
  EXPECT_FALSE(sendable_http_header("x-api-key", "k\r\nx-evil: 1"));
  EXPECT_FALSE(sendable_http_header("x key", "k"));
}

}  // namespace
}  // namespace oskel::c
