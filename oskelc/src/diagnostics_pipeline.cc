/*
 * Turns engine, store and network events and finished spans into log and span records, and has one
 * worker thread send them in batches through the transport built from the settings. Producers
 * append under the pipeline's mutex and wake the worker, which moves records out of the queues and
 * sends them with the mutex released. Running totals of queued and finished records let a flush
 * tell when the worker has caught up. Installation publishes the pipeline before it registers the
 * hooks that look it up. Spans opened here become the thread's trace context, from which later
 * records and nested spans take their ids.
 */
#include "diagnostics_pipeline.h"

#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "oskel/net/events.h"
#include "oskel/oskel/assembly/store_events.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/runtime/errors.h"
#include "oskel/std/hex.h"
#include "oskel/std/platform/random.h"
#include "otlp_grpc_transport.h"

namespace oskel::c {
namespace {

// Null until a pipeline is installed, then set once and not cleared again, so a pointer loaded
// from here stays valid without a lock or a reference count.
std::atomic<DiagnosticsPipeline*> g_pipeline{nullptr};

// Fills the id eight bytes per random draw: a 16-byte trace id takes two draws, an 8-byte span id
// one. The `i + j < N` test keeps a size that is no multiple of eight inside the array.
template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  std::array<std::uint8_t, N> id{};
  do {  // an all-zero id is the invalid id
    for (std::size_t i = 0; i < N; i += 8) {
      const std::uint64_t r = platform::random_u64();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        id[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  } while (id == std::array<std::uint8_t, N>{});
  return id;
}

// A wait of about `base`: between half and all of it, so exporters that failed together do not
// come back together.
std::chrono::milliseconds jittered(std::chrono::milliseconds base) {
  // A base of 200 ms gives half = 100 plus 0 to 100, so a wait of 100 to 200 ms. A base of 1 ms or
  // less has no half to vary and is returned unchanged.
  const auto half = base.count() / 2;
  if (half <= 0) return base;
  return std::chrono::milliseconds(
      half +
      static_cast<std::int64_t>(platform::random_u64() % static_cast<std::uint64_t>(half + 1)));
}

// Writes the lowest byte of `v` last, so 0x0102 as eight bytes is six zeros, then 01, 02. Bits
// above N bytes are cut off. `from_be_bytes` is the inverse for values that fit.
template <std::size_t N>
std::array<std::uint8_t, N> be_bytes(u128 v) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

template <std::size_t N>
u128 from_be_bytes(const std::array<std::uint8_t, N>& bytes) {
  u128 v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// A missing level and one that cannot be read as a level both count as Info, so an odd `lvl` never
// loses the event.
Severity severity_of(const runtime::DiagnosticValue* level) {
  if (level == nullptr) return Severity::Info;
  switch (runtime::diagnostic_value_level(*level).value_or(runtime::DiagnosticLevel::Info)) {
    case runtime::DiagnosticLevel::Debug: return Severity::Debug;
    case runtime::DiagnosticLevel::Info: return Severity::Info;
    case runtime::DiagnosticLevel::Warn: return Severity::Warn;
    case runtime::DiagnosticLevel::Error: return Severity::Error;
  }
  return Severity::Info;
}

void export_hook(const runtime::DiagnosticEvent& event) {
  if (DiagnosticsPipeline* p = installed_diagnostics()) export_engine_event(*p, event);
}

// The store layer and the network transport hand their events to one receiver each; both are
// exported as the engine's other events are.
void store_event_hook(const assembly::StoreEvent& event) {
  // The level arrives as text; wrapping it as a diagnostic value lets `severity_of` parse it by
  // the same rule as an engine event's `lvl`. Going through `emit_event` also brings the event to
  // the analyzer buffer bound to the thread.
  const runtime::DiagnosticValue level{std::string(event.level)};
  emit_event(severity_of(&level), event.target, event.message,
             {{"instance_id", hex_text(event.instance_id)}});
}

void net_event_hook(const net::NetEvent& event) {
  // Indexed by the numeric value of the event's level, so the entries must stay in the order of
  // that enum, starting at zero.
  static constexpr Severity kSeverities[] = {Severity::Debug, Severity::Info, Severity::Warn,
                                             Severity::Error};
  KeyValues attributes;
  for (const net::EventProperty& p : event.properties) {
    attributes.emplace_back(std::string(p.name), p.value);
  }
  emit_event(kSeverities[static_cast<int>(event.level)], event.target, event.message,
             std::move(attributes));
}

}  // namespace

void export_engine_event(DiagnosticsPipeline& pipeline, const runtime::DiagnosticEvent& event) {
  std::optional<u128> trace_id;
  std::optional<std::uint64_t> span_id;
  std::optional<std::uint64_t> parent;
  const runtime::DiagnosticValue* level = nullptr;
  std::optional<std::string> error;
  KeyValues attributes;
  // Properties with a meaning of their own are picked out by name and the rest become attributes.
  // `evt_kind` and `span_name` are dropped, as the kind is asked of the event and the span's name
  // comes from the rendered message.
  for (const runtime::DiagnosticProperty& p : event.properties) {
    if (p.name == "trace_id") {
      trace_id = runtime::diagnostic_value_trace_id(p.value);
    } else if (p.name == "span_id") {
      span_id = runtime::diagnostic_value_span_id(p.value);
    } else if (p.name == "span_parent") {
      parent = runtime::diagnostic_value_span_id(p.value);
    } else if (p.name == "lvl") {
      level = &p.value;
    } else if (p.name == "err") {
      error = runtime::diagnostic_value_text(p.value);
    } else if (p.name != "evt_kind" && p.name != "span_name") {
      attributes.emplace_back(p.name, runtime::diagnostic_value_text(p.value));
    }
  }
  // A span needs both a start and an end. A span event without a range falls through and is
  // exported as a log record.
  if (event.is_span() && event.extent && event.extent->range) {
    SpanRecord span;
    span.trace_id = trace_id ? be_bytes<16>(*trace_id) : random_id<16>();
    span.span_id = span_id ? be_bytes<8>(*span_id) : random_id<8>();
    if (parent) span.parent_span_id = be_bytes<8>(*parent);
    span.flags = 1;
    span.target = event.module;
    span.name = event.rendered_message();
    span.start_unix_nano = event.extent->start.unix_nanos();
    span.end_unix_nano = event.extent->end.unix_nanos();
    // Copied here, not moved, because the same text is still needed for the span's error status
    // below.
    if (error) attributes.emplace_back("error", *error);
    span.attributes = std::move(attributes);
    span.error = std::move(error);
    pipeline.span(std::move(span));
    return;
  }
  if (error) attributes.emplace_back("error", *error);
  LogRecord r = event_record(severity_of(level), event.module, event.rendered_message(),
                             std::move(attributes));
  // `event_record` stamped the current time; the event's own end time is more exact and replaces
  // it.
  if (event.extent) r.time_unix_nano = event.extent->end.unix_nanos();
  // The two ids are replaced together. If the event names a trace but no span, the span id taken
  // from the thread is cleared, since it may belong to another trace. An event with a span id but
  // no trace id keeps the thread's ids.
  if (trace_id) {
    r.trace_id = be_bytes<16>(*trace_id);
    r.span_id = span_id ? std::optional<SpanId>(be_bytes<8>(*span_id)) : std::nullopt;
  }
  pipeline.log(std::move(r));
}

std::string shown_address(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

Result<void> set_ambient_traceparent(std::string_view text) {
  // The frame serves only as a check. Nothing is set until it passes, so a refused text leaves the
  // thread's earlier context in place.
  const runtime::TraceContextFrame frame = OSKEL_TRY(runtime::parse_traceparent(text));
  if (!frame.trace_id || !frame.span_id) {
    return fail(
        runtime::runtime_error(runtime::RuntimeErrc::kTraceparent, "the input was not a valid id"));
  }
  return runtime::ambient_traceparent::set(text);
}

DiagnosticsPipeline::DiagnosticsPipeline(DiagnosticsSettings settings)
    : settings_(std::move(settings)) {
  if (settings_.endpoint) {
    // User information in the address would reach the transports' libraries and their messages;
    // credentials travel as headers. It is left out and never shown.
    if (std::string bare = shown_address(*settings_.endpoint); bare != *settings_.endpoint) {
      internal("the OTLP endpoint's user information is left out; credentials go in the headers");
      settings_.endpoint = std::move(bare);
    }
  }
  if (settings_.endpoint) {
    if (settings_.protocol == OtlpProtocol::Grpc) {
      // One endpoint serves both signals over gRPC, so only the logs target is parsed. If that
      // fails, `transport_` stays null and the pipeline drops what it is given.
      if (auto endpoint = parse_http_target(settings_.logs_target())) {
        std::vector<std::string> skipped;
        KeyValues metadata = grpc_metadata(settings_.headers, skipped);
        for (const std::string& name : skipped) {
          internal("the header \"" + name + "\" cannot travel as gRPC metadata and is left out");
        }
        transport_ =
            make_otlp_grpc_transport(*endpoint, std::move(metadata), settings_.request_timeout,
                                     settings_.internal_diagnostics);
      } else {
        internal("the OTLP endpoint is not an http:// or https:// address");
      }
    } else {
      auto logs = parse_http_target(settings_.logs_target());
      auto traces = parse_http_target(settings_.traces_target());
      // Logs and traces have separate targets over HTTP, and both must parse; one bad target turns
      // off export for both signals.
      if (logs && traces) {
        // This loop only reports. It removes nothing from the headers, which are handed to the
        // transport whole.
        for (const auto& [k, v] : settings_.headers) {
          if (!sendable_http_header(k, v)) {
            internal("the header \"" + k + "\" cannot travel as an HTTP header and is left out");
          }
        }
        transport_ = std::make_unique<OtlpHttpTransport>(
            std::move(*logs), std::move(*traces), settings_.headers, settings_.request_timeout);
      } else {
        internal("the OTLP endpoint is not an http:// or https:// address");
      }
    }
  }
  // Started last, because `run` uses the settings, the transport and the queues at once. Without a
  // transport there is no worker, which is why `log`, `span` and `flush` return early in that
  // case.
  if (transport_) worker_ = std::thread([this] { run(); });
}

DiagnosticsPipeline::~DiagnosticsPipeline() {
  {
    // The flag is set under the mutex so that the worker cannot test it, miss the change and then
    // sleep through the notification. The join then waits until `run` has emptied both queues; a
    // batch that fails while stopping is not tried again.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (transport_) transport_->stop();
  if (worker_.joinable()) worker_.join();
}

// Writes straight to stderr and not through the pipeline, so a report about a failed export cannot
// queue another record to export. The length is passed because a string view need not end in a
// null byte.
void DiagnosticsPipeline::internal(std::string_view text) const {
  if (!settings_.internal_diagnostics) return;
  std::fprintf(stderr, "oskel::diagnostics: %.*s\n", static_cast<int>(text.size()), text.data());
}

std::uint64_t DiagnosticsPipeline::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// The caller must hold `mu_`. Dropped records stay out of `queued_total_`: they never finish, so
// counting them would make every later `flush` run into its time-out. A batch already taken by the
// worker no longer counts towards the limit.
bool DiagnosticsPipeline::admit() {
  if (logs_.size() + spans_.size() >= kQueueLimit) {
    ++dropped_;
    return false;
  }
  ++queued_total_;
  return true;
}

void DiagnosticsPipeline::log(LogRecord record) {
  if (!transport_) return;
  if (record.observed_time_unix_nano == 0) record.observed_time_unix_nano = now_unix_nano();
  {
    std::lock_guard lock(mu_);
    if (!admit()) return;
    logs_.push_back(std::move(record));
  }
  wake_.notify_one();
}

void DiagnosticsPipeline::span(SpanRecord span) {
  if (!transport_) return;
  {
    std::lock_guard lock(mu_);
    if (!admit()) return;
    spans_.push_back(std::move(span));
  }
  wake_.notify_one();
}

void DiagnosticsPipeline::flush(std::chrono::milliseconds timeout) {
  if (!transport_) return;
  std::unique_lock lock(mu_);
  // The target is the total at the time of the call, so records queued later do not raise it and a
  // steady stream of new ones cannot hold the caller back.
  const std::uint64_t target = queued_total_;
  wake_.notify_one();
  progress_.wait_for(lock, timeout, [&] { return finished_total_ >= target; });
}

void DiagnosticsPipeline::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !logs_.empty() || !spans_.empty(); });
    // Stopping alone does not end the loop; the worker leaves only once both queues are empty.
    if (logs_.empty() && spans_.empty() && stopping_) return;
    std::deque<LogRecord> logs;
    std::deque<SpanRecord> spans;
    // The limit holds for each signal, so one round may take 512 logs and 512 spans. With 1000
    // logs waiting, the first round takes 512 and the next 488.
    while (!logs_.empty() && logs.size() < kBatchLimit) {
      logs.push_back(std::move(logs_.front()));
      logs_.pop_front();
    }
    while (!spans_.empty() && spans.size() < kBatchLimit) {
      spans.push_back(std::move(spans_.front()));
      spans_.pop_front();
    }
    // Sending and its waits can take long, so producers must be able to queue meanwhile.
    // `send_with_retries` also locks `mu_` itself and would deadlock if it were still held here.
    lock.unlock();
    std::string problem;
    // The headers may hold credentials: messages name the target only.
    if (!logs.empty() &&
        !send_with_retries([&] { return transport_->send_logs(settings_.resource, logs); },
                           problem)) {
      internal("export to " + shown_address(settings_.logs_target()) + " failed: " + problem);
    }
    problem.clear();
    if (!spans.empty() &&
        !send_with_retries([&] { return transport_->send_spans(settings_.resource, spans); },
                           problem)) {
      internal("export to " + shown_address(settings_.traces_target()) + " failed: " + problem);
    }
    lock.lock();
    // Batches that were given up on count as finished too; otherwise `flush` would wait for
    // records that are already gone.
    finished_total_ += logs.size() + spans.size();
    progress_.notify_all();
  }
}

// `send` may be called several times, so it must leave the batch intact. The caller must not hold
// `mu_`.
template <class Send>
bool DiagnosticsPipeline::send_with_retries(Send&& send, std::string& problem) {
  using Clock = std::chrono::steady_clock;
  // Limits when an attempt may start, not when it ends: the last one may still run for its own
  // time-out beyond this point.
  const Clock::time_point last_start = Clock::now() + settings_.request_timeout;
  std::chrono::milliseconds wait = kFirstRetryWait;
  for (int attempt = 1;; ++attempt) {
    SendOutcome outcome = send();
    if (outcome.sent) return true;
    problem = std::move(outcome.problem);
    if (!outcome.retryable) return false;
    if (attempt == kMaxAttempts) {
      problem += " (tried " + std::to_string(attempt) + " times)";
      return false;
    }
    // The collector's own wait is taken as it is, without jitter. Otherwise the pauses before
    // attempts two, three and four are at most 200, 400 and 800 ms and at least half of that. A
    // pause that would end after `last_start` is not begun: asked to wait 30000 ms with a time-out
    // of 10000 ms, the batch is given up at once.
    const std::chrono::milliseconds pause =
        outcome.retry_after ? *outcome.retry_after : jittered(wait);
    wait *= 2;
    if (Clock::now() + pause > last_start) {
      problem += outcome.retry_after ? " (asked to wait " + std::to_string(pause.count()) +
                                           " ms, past the request time-out)"
                                     : " (tried " + std::to_string(attempt) + " times)";
      return false;
    }
    // Closing the pipeline ends the wait.
    std::unique_lock lock(mu_);
    // New records and `flush` signal `wake_` too; the predicate keeps them from cutting the pause
    // short. If stopping has already begun, it returns without waiting.
    if (wake_.wait_for(lock, pause, [&] { return stopping_; })) {
      problem += " (the exporter is stopping)";
      return false;
    }
  }
}

bool install_diagnostics(DiagnosticsSettings settings) {
  static std::once_flag once;
  bool installed = false;
  // Concurrent callers wait here until the first is done, then return false. A pipeline that
  // exports nothing still takes the one place, but registers no hooks.
  std::call_once(once, [&] {
    // Lives for the rest of the process: threads anywhere may emit until the very end.
    auto* pipeline = new DiagnosticsPipeline(std::move(settings));
    // Stored before the hooks are set, since they find the pipeline through this pointer. The
    // release store pairs with the acquire load in `installed_diagnostics`, so a thread that sees
    // the pointer also sees the finished object.
    g_pipeline.store(pipeline, std::memory_order_release);
    if (pipeline->exporting()) {
      runtime::set_diagnostic_emit_hooks({export_hook});
      assembly::set_store_event_sink(store_event_hook);
      net::set_net_event_sink(net_event_hook);
    }
    installed = true;
  });
  return installed;
}

DiagnosticsPipeline* installed_diagnostics() { return g_pipeline.load(std::memory_order_acquire); }

ThreadTraceContext ThreadTraceContext::current() {
  ThreadTraceContext out;
  // The innermost span (ours or the engine's), else the ambient traceparent.
  if (const std::optional<runtime::TraceContext> context = runtime::current_trace_context()) {
    // A zero id means there is none and is left unset, so callers need only test the optionals.
    if (context->trace_id != 0) out.trace_id = be_bytes<16>(context->trace_id);
    if (context->span_id != 0) out.span_id = be_bytes<8>(context->span_id);
    out.flags = context->flags;
  }
  return out;
}

LogRecord event_record(Severity severity, std::string_view target, std::string body,
                       KeyValues attributes) {
  LogRecord r;
  r.time_unix_nano = now_unix_nano();
  r.severity = severity;
  r.target = std::string(target);
  r.body = std::move(body);
  r.attributes = std::move(attributes);
  const ThreadTraceContext context = ThreadTraceContext::current();
  r.trace_id = context.trace_id;
  r.span_id = context.span_id;
  r.flags = context.flags;
  return r;
}

void emit_event(Severity severity, std::string_view target, std::string body,
                KeyValues attributes) {
  std::shared_ptr<runtime::AnalyzerBuffer> analyzer = runtime::analyzer_buffer::current();
  DiagnosticsPipeline* p = installed_diagnostics();
  // Reading the clock and the trace context is skipped when nobody would receive the record.
  if (p == nullptr && analyzer == nullptr) return;
  LogRecord record = event_record(severity, target, std::move(body), std::move(attributes));
  if (analyzer) {
    runtime::DiagnosticEvent event;
    event.module = record.target;
    // The analyzer takes seconds and nanoseconds apart: 1500000000 ns becomes 1 s and 500000000
    // ns.
    event.extent = runtime::DiagnosticExtent{
        {},
        {static_cast<std::int64_t>(record.time_unix_nano / 1'000'000'000),
         static_cast<std::uint32_t>(record.time_unix_nano % 1'000'000'000)},
        false};
    // The body is plain text: its braces are no holes.
    for (char c : record.body) {
      // The template doubles each brace to mark it as literal, so the body "a{b}" is stored as
      // "a{{b}}".
      event.message_template.push_back(c);
      if (c == '{' || c == '}') event.message_template.push_back(c);
    }
    for (const auto& [k, v] : record.attributes) event.properties.push_back({k, v});
    // Indexed by the numeric value of `severity`, so the order must match that enum.
    static constexpr runtime::DiagnosticLevel kLevels[] = {
        runtime::DiagnosticLevel::Debug, runtime::DiagnosticLevel::Info,
        runtime::DiagnosticLevel::Warn, runtime::DiagnosticLevel::Error};
    event.properties.push_back({"lvl", kLevels[static_cast<int>(severity)]});
    if (record.trace_id) {
      event.properties.push_back(
          {"trace_id", runtime::DiagnosticTraceId{from_be_bytes(*record.trace_id)}});
    }
    if (record.span_id) {
      event.properties.push_back({"span_id", runtime::DiagnosticSpanId{static_cast<std::uint64_t>(
                                                 from_be_bytes(*record.span_id))}});
    }
    analyzer->capture(event);
  }
  // Last, because the move empties the record that the analyzer's event is built from.
  if (p != nullptr) p->log(std::move(record));
}

// A pipeline that does not export is stored as null, and that null is what the other methods test
// to do nothing.
DiagnosticsSpan::DiagnosticsSpan(DiagnosticsPipeline* pipeline, std::string_view target,
                                 std::string_view name)
    : pipeline_(pipeline != nullptr && pipeline->exporting() ? pipeline : nullptr) {
  // Sent nowhere: the span needs no ids and parents nothing.
  if (pipeline_ == nullptr) return;
  // Read before `scope_` is set; afterwards the current context would be this span, and it would
  // become its own parent.
  const ThreadTraceContext context = ThreadTraceContext::current();
  if (context.trace_id) {
    record_.trace_id = *context.trace_id;
    record_.parent_span_id = context.span_id;
    record_.flags = context.flags;
  } else {
    record_.trace_id = random_id<16>();
    record_.flags = 1;  // a trace of our own is sampled
  }
  record_.span_id = random_id<8>();
  record_.target = std::string(target);
  record_.name = std::string(name);
  record_.start_unix_nano = now_unix_nano();
  // Opened only once the ids and flags are final, as the scope gets them by value of the moment.
  // The span id has eight bytes, so the cast to 64 bits loses nothing.
  scope_.emplace(runtime::TraceContext{from_be_bytes(record_.trace_id),
                                       static_cast<std::uint64_t>(from_be_bytes(record_.span_id)),
                                       record_.flags});
}

DiagnosticsSpan::~DiagnosticsSpan() {
  if (pipeline_ == nullptr) return;
  // Closed before the end time is taken, so that nothing emitted from here on joins a span that
  // has ended.
  scope_.reset();
  record_.end_unix_nano = now_unix_nano();
  pipeline_->span(std::move(record_));
}

void DiagnosticsSpan::fail(std::string_view message) {
  if (pipeline_ == nullptr) return;
  // A second call replaces both the status and the "error" attribute, so the two stay equal and
  // the last message wins.
  record_.error = std::string(message);
  record("error", std::string(message));
}

void DiagnosticsSpan::record(std::string_view key, std::string value) {
  if (pipeline_ == nullptr) return;
  // A linear search keeps each key recorded here unique and in the place where it first appeared.
  for (auto& [k, v] : record_.attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  record_.attributes.emplace_back(std::string(key), std::move(value));
}

}  // namespace oskel::c
