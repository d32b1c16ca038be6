#pragma once

// The per-thread slots through which diagnostics reach the work running on a thread, and the
// wrapper that runs work on behalf of its owner.
//
// - The local analyzer buffer: the query whose work the thread runs may collect a copy of every
//   diagnostic event emitted on the thread; the diagnostics emitter appends to the buffer in the
//   slot.
// - The ambient traceparent: a trace context set by the host for its thread, so that diagnostics
//   emitted afterwards on the thread are parented to it.
// - The emission seam: the engine's own events and spans (`emit_diagnostic_event`,
//   `DiagnosticSpan`) go to the exporter that the diagnostics layer installs
//   (`set_diagnostic_emit_hooks`) and, while an analyzer buffer is bound to the thread, into that
//   buffer; trace context scopes (`TraceContextScope`) parent what is emitted inside them.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/runtime/alloc.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::runtime {

struct DiagnosticEvent;

// The buffer of captured events of one query. `LocalAnalyzerBuffer` is the one that keeps them;
// this base takes every event and keeps none.
class AnalyzerBuffer {
 public:
  virtual ~AnalyzerBuffer() = default;
  // Called on the emitting thread for every event emitted while the buffer is bound to it.
  virtual void capture(const DiagnosticEvent&) {}
};

namespace analyzer_buffer {
// Replaces the calling thread's buffer (the previous reference is released).
void set(std::shared_ptr<AnalyzerBuffer> buffer);
// Empties the calling thread's slot (an earlier buffer is not restored).
void clear();
// A new reference to the calling thread's buffer, or null.
std::shared_ptr<AnalyzerBuffer> current();
}  // namespace analyzer_buffer

// Runs `work` on the calling thread on behalf of its owner: the owner's allocation account is
// attached for the duration, and the owner's analyzer buffer (when it has one) is installed.
// Both are removed again when the work returns or unwinds.
template <class F>
decltype(auto) run_on_behalf(ThreadAllocationAccount& account,
                             const std::shared_ptr<AnalyzerBuffer>& analyzer, F&& work) {
  struct Guard {
    ThreadAllocationAccount& account;
    bool analyzer_set;
    ~Guard() {
      if (analyzer_set) analyzer_buffer::clear();
      account.detach();
    }
  };
  account.attach();
  Guard guard{account, analyzer != nullptr};
  if (analyzer) analyzer_buffer::set(analyzer);
  return std::forward<F>(work)();
}

// A parsed W3C trace context.
struct TraceContextFrame {
  // Absent when the text held all zero digits.
  std::optional<std::array<std::uint8_t, 16>> trace_id;
  std::optional<std::array<std::uint8_t, 8>> span_id;
  std::uint8_t flags = 0;
  friend bool operator==(const TraceContextFrame&, const TraceContextFrame&) = default;
};

// Parses "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>". Errors (kRuntimeDomain,
// kTraceparent): "traceparent headers must be 55 bytes", "traceparent contains invalid field
// separators", "unexpected non '00' traceparent version", "the input was not a valid id" (a trace
// or span id that is not all hexadecimal digits), "invalid hex character" (the flags).
Result<TraceContextFrame> parse_traceparent(std::string_view text);

// How a frame enters and leaves the diagnostics framework's context of the calling thread. The
// diagnostics layer installs these; without them frames are only kept in the slot.
struct TraceContextHooks {
  void (*enter)(const TraceContextFrame&) = nullptr;
  void (*leave)(const TraceContextFrame&) = nullptr;
};
void set_trace_context_hooks(TraceContextHooks hooks);

namespace ambient_traceparent {
// Parses `text`; on success leaves the previous frame, then enters and keeps the new one. A text
// that fails to parse leaves the slot unchanged and returns the parse error.
Result<void> set(std::string_view text);
// Leaves and releases the calling thread's frame; nothing when the slot is empty.
void clear();
// The calling thread's frame, if any.
std::optional<TraceContextFrame> current();
}  // namespace ambient_traceparent

// ---- the emission seam -------------------------------------------------------------------------

// A trace context as the engine carries it: ids as numbers (0 is none), the W3C trace flags
// (bit 0: sampled).
struct TraceContext {
  u128 trace_id = 0;
  std::uint64_t span_id = 0;
  std::uint8_t flags = 0;
  bool sampled() const noexcept { return (flags & 1) != 0; }
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

// Makes `context` the calling thread's trace context until the scope ends, when the one before
// it comes back (also on unwinding). Scopes nest and end in reverse order.
class TraceContextScope {
 public:
  explicit TraceContextScope(const TraceContext& context);
  ~TraceContextScope();
  TraceContextScope(const TraceContextScope&) = delete;
  TraceContextScope& operator=(const TraceContextScope&) = delete;

 private:
  TraceContext context_;
  const TraceContextScope* outer_;
  friend std::optional<TraceContext> current_trace_context();
};

// The calling thread's trace context: its innermost `TraceContextScope`, else its ambient
// traceparent, else none.
std::optional<TraceContext> current_trace_context();

// Runs `work` with `context` as the calling thread's trace context, restored afterwards.
template <class F>
decltype(auto) with_trace_context(const TraceContext& context, F&& work) {
  TraceContextScope scope(context);
  return std::forward<F>(work)();
}

// A nonzero random span id from the calling thread's generator.
std::uint64_t random_span_id();
u128 random_trace_id();

// Seconds and nanoseconds since 1970-01-01T00:00:00 UTC.
struct DiagnosticTimestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  static DiagnosticTimestamp now();
  std::uint64_t unix_nanos() const {
    return static_cast<std::uint64_t>(seconds) * 1'000'000'000ULL + nanoseconds;
  }
  friend bool operator==(const DiagnosticTimestamp&, const DiagnosticTimestamp&) = default;
};

// When an event happened: a range (a span, from its start to its end) or a point (`end` only).
struct DiagnosticExtent {
  DiagnosticTimestamp start;
  DiagnosticTimestamp end;
  bool range = false;
  friend bool operator==(const DiagnosticExtent&, const DiagnosticExtent&) = default;
};

// Levels, lowest first.
enum class DiagnosticLevel : std::uint8_t { Debug, Info, Warn, Error };

struct DiagnosticTraceId {
  u128 id = 0;
  friend bool operator==(const DiagnosticTraceId&, const DiagnosticTraceId&) = default;
};
struct DiagnosticSpanId {
  std::uint64_t id = 0;
  friend bool operator==(const DiagnosticSpanId&, const DiagnosticSpanId&) = default;
};
// A serialised record: its JSON text.
struct DiagnosticRecord {
  std::string json;
  friend bool operator==(const DiagnosticRecord&, const DiagnosticRecord&) = default;
};

// A property value. Null is the monostate.
using DiagnosticValue =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Error,
                 DiagnosticLevel, DiagnosticTraceId, DiagnosticSpanId, DiagnosticRecord>;

// The text form of a value: text as it stands, an error as its text followed, when it has
// causes, by a blank and its innermost cause's text in parentheses, a level as "debug", "info",
// "warn" or "error", ids as lowercase hexadecimal digits (32 and 16), a record as its JSON.
std::string diagnostic_value_text(const DiagnosticValue& value);
// The value read as a level, trace id or span id: the value of that kind, or the text spelling
// one ("warn", 32 or 16 hexadecimal digits); an all-zero id is none.
std::optional<DiagnosticLevel> diagnostic_value_level(const DiagnosticValue& value);
std::optional<u128> diagnostic_value_trace_id(const DiagnosticValue& value);
std::optional<std::uint64_t> diagnostic_value_span_id(const DiagnosticValue& value);

struct DiagnosticProperty {
  std::string name;
  DiagnosticValue value;
  friend bool operator==(const DiagnosticProperty&, const DiagnosticProperty&) = default;
};

// One emitted event. Its message template is text with holes "{name}", each naming a property
// ("{{" and "}}" stand for single braces).
struct DiagnosticEvent {
  std::string module;
  std::optional<DiagnosticExtent> extent;
  std::string message_template;
  std::vector<DiagnosticProperty> properties;

  // The first property named `name`, or null.
  const DiagnosticValue* property(std::string_view name) const;
  // The template with each hole replaced by its property's text form; a hole without a property
  // stays as its name in braces.
  std::string rendered_message() const;
  // Whether this is a span's completion event (`evt_kind` "span").
  bool is_span() const;
  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;
};

// Where the diagnostics layer takes events; installed once by it, nothing before.
struct DiagnosticEmitHooks {
  void (*emit)(const DiagnosticEvent&) = nullptr;
};
void set_diagnostic_emit_hooks(DiagnosticEmitHooks hooks);

// Whether an event emitted now on the calling thread reaches anyone: an exporter is installed or
// an analyzer buffer is bound to the thread. Emitters that build costly events ask first.
bool diagnostics_listening();

// Emits `event` from the calling thread: to the installed exporter, then to the analyzer buffer
// bound to the thread. Never fails.
void emit_diagnostic_event(const DiagnosticEvent& event);

// A point event at the current time at `level`, in the calling thread's trace context (its
// trace and span ids become the properties `trace_id` and `span_id`).
void emit_diagnostic(std::string_view module, DiagnosticLevel level,
                     std::string_view message_template,
                     std::vector<DiagnosticProperty> properties = {});

// A span of the engine's own work on the calling thread, reported as one event when it ends:
// `evt_kind` "span", a range from its start to its end, the trace ids, and the
// properties recorded on it. While it is open it is the thread's trace context, so spans and
// events inside it are its children. A span whose trace context is not sampled, or that nobody
// listens to when it opens, is inert: it reads no clock and emits nothing.
//
//   runtime::DiagnosticSpan span("oskelcolumns::restriction", "compute restriction on {condition}",
//                                {{"condition", condition_text}});
//   ... work ...
//   if (!result) span.fail(result.error());
class DiagnosticSpan {
 public:
  DiagnosticSpan(std::string_view module, std::string_view message_template,
                 std::vector<DiagnosticProperty> properties = {});
  ~DiagnosticSpan();
  DiagnosticSpan(const DiagnosticSpan&) = delete;
  DiagnosticSpan& operator=(const DiagnosticSpan&) = delete;

  bool active() const noexcept { return state_ != nullptr; }
  const TraceContext& context() const noexcept;
  // Records `name`, replacing an earlier value of it.
  void record(std::string_view name, DiagnosticValue value);
  // Marks the span failed: `err` and `lvl` "error", unless the innermost cause is the
  // cancellation error.
  void fail(const Error& error);
  // Ends the span now and emits its event; later calls do nothing.
  void end();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A captured event: an owned copy of one emitted event.
using CapturedEvent = DiagnosticEvent;

// The analyzer buffer of an analyze run: every event emitted on a thread it is bound to is
// appended, in capture order.
class LocalAnalyzerBuffer final : public AnalyzerBuffer {
 public:
  void capture(const DiagnosticEvent& event) override;
  // Moves every captured event out, leaving the buffer empty (events captured later stay).
  std::vector<CapturedEvent> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// The calling thread's buffer when it is a `LocalAnalyzerBuffer`, else null.
std::shared_ptr<LocalAnalyzerBuffer> current_local_analyzer_buffer();

}  // namespace oskel::runtime
