#include "diagnostics_pipeline.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "oskel/json/escape.h"
#include "oskel/runtime/diagnostics.h"

namespace oskel::c {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kRequestTimeout = std::chrono::seconds(10);

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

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

int severity_number(Severity s) {
  switch (s) {
    case Severity::Debug: return 5;
    case Severity::Info: return 9;
    case Severity::Warn: return 13;
    case Severity::Error: return 17;
  }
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

template <class Stream>
bool send(Stream& stream, const HttpTarget& target, const KeyValues& headers,
          const std::string& body, std::string& problem) {
  http::request<http::string_body> req{http::verb::post, target.path.empty() ? "/" : target.path, 11};
  req.set(http::field::host, target.host);
  req.set(http::field::content_type, "application/json");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) {
    problem = "sending failed: " + ec.message();
    return false;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) {
    problem = "reading the response failed: " + ec.message();
    return false;
  }
  if (res.result_int() / 100 != 2) {
    problem = "the collector answered " + std::to_string(res.result_int());
    return false;
  }
  return true;
}

std::atomic<DiagnosticsPipeline*> g_pipeline{nullptr};

std::uint64_t now_unix_nano() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::string otlp_logs_body(const KeyValues& resource, const std::deque<LogRecord>& records) {
  std::string out = "{\"resourceLogs\":[{\"resource\":{\"attributes\":";
  append_attributes(resource, out);
  out += "},\"scopeLogs\":[{\"scope\":{\"name\":\"oskel\"},\"logRecords\":[";
  bool first = true;
  for (const LogRecord& r : records) {
    if (!first) out += ',';
    first = false;
    out += "{\"timeUnixNano\":\"" + std::to_string(r.time_unix_nano) + "\"";
    out += ",\"severityNumber\":" + std::to_string(severity_number(r.severity));
    out += ",\"severityText\":\"";
    out += severity_text(r.severity);
    out += "\",\"body\":{\"stringValue\":";
    json::append_json_string(r.body, out);
    out += "},\"attributes\":";
    KeyValues attributes = r.attributes;
    attributes.emplace_back("target", r.target);
    append_attributes(attributes, out);
    if (r.trace_id) out += ",\"traceId\":\"" + hex(*r.trace_id) + "\"";
    if (r.span_id) out += ",\"spanId\":\"" + hex(*r.span_id) + "\"";
    if (r.trace_id || r.span_id) out += ",\"flags\":" + std::to_string(r.flags);
    out += '}';
  }
  out += "]}]}]}";
  return out;
}

std::optional<HttpTarget> parse_http_target(std::string_view url) {
  HttpTarget t;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else if (url.starts_with("https://")) {
    t.tls = true;
    url.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {  // [v6 address]:port
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

DiagnosticsPipeline::DiagnosticsPipeline(DiagnosticsSettings settings)
    : settings_(std::move(settings)) {
  if (settings_.endpoint) {
    if (settings_.protocol == OtlpProtocol::Grpc) {
      internal("OTLP over gRPC is not available in this build; diagnostics are not exported");
    } else {
      logs_ = parse_http_target(settings_.logs_target());
      if (!logs_) internal("the OTLP endpoint is not an http:// or https:// address");
    }
  }
  if (logs_) worker_ = std::thread([this] { run(); });
}

DiagnosticsPipeline::~DiagnosticsPipeline() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DiagnosticsPipeline::internal(std::string_view text) const {
  if (!settings_.internal_diagnostics) return;
  std::fprintf(stderr, "oskel::diagnostics: %.*s\n", static_cast<int>(text.size()), text.data());
}

std::uint64_t DiagnosticsPipeline::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void DiagnosticsPipeline::log(LogRecord record) {
  if (!logs_) return;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kQueueLimit) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(record));
    ++queued_total_;
  }
  wake_.notify_one();
}

void DiagnosticsPipeline::flush(std::chrono::milliseconds timeout) {
  if (!logs_) return;
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_total_;
  wake_.notify_one();
  progress_.wait_for(lock, timeout, [&] { return finished_total_ >= target; });
}

void DiagnosticsPipeline::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) return;
    std::deque<LogRecord> batch;
    while (!queue_.empty() && batch.size() < kBatchLimit) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    const std::string body = otlp_logs_body(settings_.resource, batch);
    post(body);
    lock.lock();
    finished_total_ += batch.size();
    progress_.notify_all();
  }
}

bool DiagnosticsPipeline::post(const std::string& body) {
  const HttpTarget& t = *logs_;
  std::string problem;
  bool ok = false;
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::error_code ec;
    auto endpoints = resolver.resolve(t.host, t.port, ec);
    if (ec) {
      problem = "resolving the collector failed: " + ec.message();
    } else if (!t.tls) {
      beast::tcp_stream stream(io);
      stream.expires_after(kRequestTimeout);
      stream.connect(endpoints, ec);
      if (ec) {
        problem = "connecting failed: " + ec.message();
      } else {
        ok = send(stream, t, settings_.headers, body, problem);
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      }
    } else {
      // The collector's certificate is verified against the system's trust store and its name.
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_default_verify_paths();
      ctx.set_verify_mode(asio::ssl::verify_peer);
      beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
      if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
        problem = "setting the server name failed";
      } else {
        stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        beast::get_lowest_layer(stream).connect(endpoints, ec);
        if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
        if (ec) {
          problem = "connecting failed: " + ec.message();
        } else {
          ok = send(stream, t, settings_.headers, body, problem);
          stream.shutdown(ec);
        }
      }
    }
  } catch (const std::exception& e) {
    problem = e.what();
  }
  // The headers may hold credentials: the message names the target only.
  if (!ok) internal("export to " + settings_.logs_target() + " failed: " + problem);
  return ok;
}

bool install_diagnostics(DiagnosticsSettings settings) {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    // Lives for the rest of the process: threads anywhere may emit until the very end.
    g_pipeline.store(new DiagnosticsPipeline(std::move(settings)), std::memory_order_release);
    installed = true;
  });
  return installed;
}

DiagnosticsPipeline* installed_diagnostics() { return g_pipeline.load(std::memory_order_acquire); }

void emit_event(Severity severity, std::string_view target, std::string body, KeyValues attributes) {
  DiagnosticsPipeline* p = installed_diagnostics();
  if (p == nullptr) return;
  LogRecord r;
  r.time_unix_nano = now_unix_nano();
  r.severity = severity;
  r.target = std::string(target);
  r.body = std::move(body);
  r.attributes = std::move(attributes);
  if (auto frame = runtime::ambient_traceparent::current()) {
    r.trace_id = frame->trace_id;
    r.span_id = frame->span_id;
    r.flags = frame->flags;
  }
  p->log(std::move(r));
}

}  // namespace oskel::c
