/*
 * Turns log calls and timed spans into DiagnosticEvent values and hands them to a process-wide
 * emit hook and to the calling thread's analyzer buffer. Trace identity comes from two
 * thread-local sources: the innermost TraceContextScope and, behind it, an ambient frame parsed
 * from a traceparent header. A span installs its own scope while it runs, so events and spans
 * started inside it on that thread pick up its ids, and it emits one event when it ends. With
 * neither hook nor buffer present, emit_diagnostic and new spans return before they build an
 * event.
 */
#include "oskel/runtime/diagnostics.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "oskel/runtime/errors.h"
#include "oskel/std/hex.h"
#include "thread_rng.h"

namespace oskel::runtime {
namespace {

// Set per thread, so work moved to another thread reaches the same buffer only after
// analyzer_buffer::set is called there too.
thread_local std::shared_ptr<AnalyzerBuffer> tls_analyzer;
// Non-owning head of a chain of live scopes, linked through outer_ from the innermost outwards.
thread_local const TraceContextScope* tls_trace_scope = nullptr;
std::atomic<void (*)(const DiagnosticEvent&)> g_emit{nullptr};

// The flag records that the enter hook was run for this frame. A frame set while no hook was
// installed must not trigger a leave later.
struct AmbientSlot {
  std::optional<TraceContextFrame> frame;
  bool entered = false;
};
thread_local AmbientSlot tls_ambient;

std::atomic<void (*)(const TraceContextFrame&)> g_enter{nullptr};
std::atomic<void (*)(const TraceContextFrame&)> g_leave{nullptr};

Error traceparent_error(const char* message) {
  return runtime_error(RuntimeErrc::kTraceparent, message);
}

// Decodes 2*N hex digits; false on a non-hex digit.
template <std::size_t N>
bool decode_hex(std::string_view digits, std::array<std::uint8_t, N>& out) {
  // Indexing is unchecked, so the caller must pass at least 2*N characters. With N = 1, "1f" gives
  // 1 * 16 + 15 = 31.
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_digit_value(digits[2 * i]);
    const int lo = hex_digit_value(digits[2 * i + 1]);
    // Bytes before the bad digit are already written, so the output is meaningless after a false
    // return.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& a) {
  for (std::uint8_t b : a) {
    if (b != 0) return false;
  }
  return true;
}

// Runs the leave hook while the frame is still in the slot, then empties it. On an empty slot this
// does nothing, so clearing twice is harmless.
void leave_current(AmbientSlot& slot) {
  if (slot.frame && slot.entered) {
    if (auto leave = g_leave.load(std::memory_order_acquire)) leave(*slot.frame);
  }
  slot.frame.reset();
  slot.entered = false;
}

}  // namespace

namespace analyzer_buffer {
void set(std::shared_ptr<AnalyzerBuffer> buffer) { tls_analyzer = std::move(buffer); }
void clear() { tls_analyzer.reset(); }
std::shared_ptr<AnalyzerBuffer> current() { return tls_analyzer; }
}  // namespace analyzer_buffer

Result<TraceContextFrame> parse_traceparent(std::string_view text) {
  // The length check comes first because the fixed offsets below depend on it: 2 version digits,
  // 32 trace digits from 3, 16 span digits from 36 and 2 flag digits from 53, with dashes at 2, 35
  // and 52, make 55.
  if (text.size() != 55) return fail(traceparent_error("traceparent headers must be 55 bytes"));
  if (text[2] != '-' || text[35] != '-' || text[52] != '-') {
    return fail(traceparent_error("traceparent contains invalid field separators"));
  }
  if (text.substr(0, 2) != "00") {
    return fail(traceparent_error("unexpected non '00' traceparent version"));
  }
  std::array<std::uint8_t, 16> trace{};
  std::array<std::uint8_t, 8> span{};
  std::array<std::uint8_t, 1> flags{};
  if (!decode_hex(text.substr(3, 32), trace) || !decode_hex(text.substr(36, 16), span)) {
    return fail(traceparent_error("the input was not a valid id"));
  }
  if (!decode_hex(text.substr(53, 2), flags)) {
    return fail(traceparent_error("invalid hex character"));
  }
  TraceContextFrame frame;
  // An id of all zeros is not an error here: its field stays unset, and current_trace_context then
  // leaves that id at its default.
  if (!all_zero(trace)) frame.trace_id = trace;
  if (!all_zero(span)) frame.span_id = span;
  frame.flags = flags[0];
  return frame;
}

void set_trace_context_hooks(TraceContextHooks hooks) {
  g_enter.store(hooks.enter, std::memory_order_release);
  g_leave.store(hooks.leave, std::memory_order_release);
}

namespace ambient_traceparent {

Result<void> set(std::string_view text) {
  // Parsing comes before the slot is touched, so malformed text returns an error and leaves the
  // current frame in place.
  TraceContextFrame frame = OSKEL_TRY(parse_traceparent(text));
  AmbientSlot& slot = tls_ambient;
  // The old frame is left before the new one is entered, which keeps enter and leave calls paired
  // on this thread.
  leave_current(slot);
  slot.frame = frame;
  if (auto enter = g_enter.load(std::memory_order_acquire)) {
    enter(*slot.frame);
    slot.entered = true;
  }
  return {};
}

void clear() { leave_current(tls_ambient); }

std::optional<TraceContextFrame> current() { return tls_ambient.frame; }

}  // namespace ambient_traceparent

// ---- the emission seam -------------------------------------------------------------------------

namespace {

template <std::size_t N>
std::uint64_t be_u64(const std::array<std::uint8_t, N>& bytes, std::size_t at) {
  // Reads eight bytes with the most significant first; at + 8 must not exceed N. Bytes 0, 0, 0, 0,
  // 0, 0, 1, 2 give 1 * 256 + 2 = 258.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

// Writes the highest digit first and pads with zeros: 0x2a with 4 digits becomes "002a". More than
// 16 digits would shift a 64-bit value too far.
void append_hex(std::string& out, std::uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

std::string trace_id_hex(u128 id) {
  std::string out;
  out.reserve(32);
  append_hex(out, u128_high(id), 16);
  append_hex(out, u128_low(id), 16);
  return out;
}

std::string span_id_hex(std::uint64_t id) {
  std::string out;
  out.reserve(16);
  append_hex(out, id, 16);
  return out;
}

// Exactly `digits` hexadecimal digits (either case), else none.
std::optional<u128> parse_hex_id(std::string_view text, std::size_t digits) {
  // The exact length also bounds the value: 32 digits fill a u128 and 16 fit in 64 bits, so the
  // shifts below lose nothing.
  if (text.size() != digits) return std::nullopt;
  u128 v = 0;
  for (char c : text) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<u128>(d);
  }
  return v;
}

}  // namespace

// Pushes this scope on the thread's chain. The chain holds its address, so it must stay where it
// was built, and scopes must be destroyed on the same thread in reverse order of construction.
TraceContextScope::TraceContextScope(const TraceContext& context)
    : context_(context), outer_(tls_trace_scope) {
  tls_trace_scope = this;
}

TraceContextScope::~TraceContextScope() { tls_trace_scope = outer_; }

std::optional<TraceContext> current_trace_context() {
  // An explicit scope hides the ambient frame completely; ids are not merged from the two sources.
  if (const TraceContextScope* scope = tls_trace_scope) return scope->context_;
  const std::optional<TraceContextFrame>& frame = tls_ambient.frame;
  if (!frame) return std::nullopt;
  TraceContext out;
  if (frame->trace_id) {
    out.trace_id = make_u128(be_u64(*frame->trace_id, 0), be_u64(*frame->trace_id, 8));
  }
  if (frame->span_id) out.span_id = be_u64(*frame->span_id, 0);
  out.flags = frame->flags;
  return out;
}

std::uint64_t random_span_id() {
  // Zero stands for "no id" in this code, so a zero draw is thrown away and drawn again.
  for (;;) {
    if (const std::uint64_t v = detail::thread_random_u64(); v != 0) return v;
  }
}

// A non-zero low half is enough to make the whole id non-zero, so the high half may be any value.
u128 random_trace_id() { return make_u128(detail::thread_random_u64(), random_span_id()); }

DiagnosticTimestamp DiagnosticTimestamp::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  DiagnosticTimestamp t;
  t.seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates towards zero, so a time before the epoch leaves a negative rest. For -1 ns,
  // seconds 0 and rest -1 become seconds -1 and rest 999,999,999, keeping nanoseconds in 0 to
  // 999,999,999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --t.seconds;
  }
  t.nanoseconds = static_cast<std::uint32_t>(rest);
  return t;
}

std::string diagnostic_value_text(const DiagnosticValue& value) {
  struct Text {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[32];
      // 17 significant digits are enough to read the same double back. The longest output, such as
      // -1.7976931348623157e+308, is 24 characters and fits the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", v);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Error& e) const {
      if (!e.has_cause()) return e.message();
      // Shows only the outermost message and the root cause; causes between them are left out.
      return e.message() + " (" + e.root().message() + ")";
    }
    std::string operator()(DiagnosticLevel l) const {
      switch (l) {
        case DiagnosticLevel::Debug: return "debug";
        case DiagnosticLevel::Info: return "info";
        case DiagnosticLevel::Warn: return "warn";
        case DiagnosticLevel::Error: return "error";
      }
      // Reached only when the enum holds a value outside the four cases.
      return "info";
    }
    std::string operator()(const DiagnosticTraceId& id) const { return trace_id_hex(id.id); }
    std::string operator()(const DiagnosticSpanId& id) const { return span_id_hex(id.id); }
    std::string operator()(const DiagnosticRecord& r) const { return r.json; }
  };
  return std::visit(Text{}, value);
}

// Accepts the typed level or its exact lower-case name; "WARN" or any other text gives none.
std::optional<DiagnosticLevel> diagnostic_value_level(const DiagnosticValue& value) {
  if (const auto* l = std::get_if<DiagnosticLevel>(&value)) return *l;
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (*s == "debug") return DiagnosticLevel::Debug;
    if (*s == "info") return DiagnosticLevel::Info;
    if (*s == "warn") return DiagnosticLevel::Warn;
    if (*s == "error") return DiagnosticLevel::Error;
  }
  return std::nullopt;
}

std::optional<u128> diagnostic_value_trace_id(const DiagnosticValue& value) {
  std::optional<u128> id;
  if (const auto* t = std::get_if<DiagnosticTraceId>(&value)) id = t->id;
  // Text must be exactly 32 hex digits. Other text, other types and an id of zero all yield none.
  if (const auto* s = std::get_if<std::string>(&value)) id = parse_hex_id(*s, 32);
  if (id && *id == 0) return std::nullopt;
  return id;
}

std::optional<std::uint64_t> diagnostic_value_span_id(const DiagnosticValue& value) {
  std::optional<std::uint64_t> id;
  if (const auto* t = std::get_if<DiagnosticSpanId>(&value)) id = t->id;
  if (const auto* s = std::get_if<std::string>(&value)) {
    // The cast keeps every bit, since 16 hex digits are 64 bits.
    if (auto v = parse_hex_id(*s, 16)) id = static_cast<std::uint64_t>(*v);
  }
  if (id && *id == 0) return std::nullopt;
  return id;
}

// Returns the first match, so an earlier property hides a later one of the same name. The pointer
// refers into the event and is lost when properties change.
const DiagnosticValue* DiagnosticEvent::property(std::string_view name) const {
  for (const DiagnosticProperty& p : properties) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

// Fills {name} holes from the properties and turns doubled braces into single ones. With n = 3,
// "{{x}} {n}" becomes "{x} 3".
std::string DiagnosticEvent::rendered_message() const {
  std::string out;
  const std::string_view t = message_template;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    // Doubled braces have to be tested before holes, or "{{" would be taken as the start of a
    // name.
    if ((c == '{' || c == '}') && i + 1 < t.size() && t[i + 1] == c) {
      out.push_back(c);
      i += 2;
      continue;
    }
    if (c == '{') {
      const std::size_t close = t.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view name = t.substr(i + 1, close - i - 1);
        if (const DiagnosticValue* v = property(name)) {
          out += diagnostic_value_text(*v);
        } else {
          // A hole with no matching property is copied through with its braces, so the gap stays
          // visible in the text.
          out.push_back('{');
          out += name;
          out.push_back('}');
        }
        i = close + 1;
        continue;
      }
    }
    // Plain characters arrive here, and so do a lone '}' and a '{' that is never closed.
    out.push_back(c);
    ++i;
  }
  return out;
}

bool DiagnosticEvent::is_span() const {
  const DiagnosticValue* kind = property("evt_kind");
  const auto* text = kind ? std::get_if<std::string>(kind) : nullptr;
  return text != nullptr && *text == "span";
}

void set_diagnostic_emit_hooks(DiagnosticEmitHooks hooks) {
  g_emit.store(hooks.emit, std::memory_order_release);
}

// The answer holds for the calling thread, because the analyzer buffer is thread-local while the
// hook is shared.
bool diagnostics_listening() {
  return g_emit.load(std::memory_order_acquire) != nullptr || tls_analyzer != nullptr;
}

void emit_diagnostic_event(const DiagnosticEvent& event) {
  if (auto emit = g_emit.load(std::memory_order_acquire)) emit(event);
  if (AnalyzerBuffer* buffer = tls_analyzer.get()) buffer->capture(event);
}

void emit_diagnostic(std::string_view module, DiagnosticLevel level,
                     std::string_view message_template,
                     std::vector<DiagnosticProperty> properties) {
  // Tested before the strings are copied and the clock is read, which keeps an unheard event
  // cheap.
  if (!diagnostics_listening()) return;
  DiagnosticEvent event;
  event.module = std::string(module);
  event.extent = DiagnosticExtent{{}, DiagnosticTimestamp::now(), false};
  event.message_template = std::string(message_template);
  event.properties = std::move(properties);
  // Appended after the caller's properties, so property() finds a caller's own "lvl" first.
  event.properties.push_back({"lvl", level});
  if (const std::optional<TraceContext> context = current_trace_context()) {
    if (context->trace_id != 0) {
      event.properties.push_back({"trace_id", DiagnosticTraceId{context->trace_id}});
    }
    if (context->span_id != 0) {
      event.properties.push_back({"span_id", DiagnosticSpanId{context->span_id}});
    }
  }
  emit_diagnostic_event(event);
}

// Exists only while the span is active; a null state_ marks a disabled or ended span. It lives on
// the heap, so the address held by the thread's scope chain stays valid when end() moves the
// pointer.
struct DiagnosticSpan::State {
  TraceContext context;
  std::uint64_t parent = 0;
  DiagnosticTimestamp start;
  std::string module;
  std::string message_template;
  std::vector<DiagnosticProperty> properties;
  std::optional<Error> error;
  std::optional<TraceContextScope> scope;
};

// Leaves the span disabled when the surrounding context is unsampled or nobody listens. No scope
// is installed then, so nested work keeps seeing the outer context.
DiagnosticSpan::DiagnosticSpan(std::string_view module, std::string_view message_template,
                               std::vector<DiagnosticProperty> properties) {
  const std::optional<TraceContext> outer = current_trace_context();
  // Without a context the span starts a trace of its own, which is sampled.
  if (outer && !outer->sampled()) return;
  if (!diagnostics_listening()) return;
  state_ = std::make_unique<State>();
  // Joins the outer trace if it has an id. An outer context without one still passes on its flags
  // and span id.
  state_->context.trace_id = outer && outer->trace_id != 0 ? outer->trace_id : random_trace_id();
  state_->context.span_id = random_span_id();
  state_->context.flags = outer ? outer->flags : std::uint8_t{1};
  state_->parent = outer ? outer->span_id : 0;
  state_->module = std::string(module);
  state_->message_template = std::string(message_template);
  state_->properties = std::move(properties);
  state_->start = DiagnosticTimestamp::now();
  // Goes last, because the scope is built from the ids and flags filled in above.
  state_->scope.emplace(state_->context);
}

DiagnosticSpan::~DiagnosticSpan() { end(); }

// A disabled or ended span returns a shared default context. A reference taken from an active span
// dies with its state in end().
const TraceContext& DiagnosticSpan::context() const noexcept {
  static const TraceContext kNone{};
  return state_ ? state_->context : kNone;
}

void DiagnosticSpan::record(std::string_view name, DiagnosticValue value) {
  if (!state_) return;
  // Overwrites the first property of that name, so recording a name twice keeps the last value.
  for (DiagnosticProperty& p : state_->properties) {
    if (p.name == name) {
      p.value = std::move(value);
      return;
    }
  }
  state_->properties.push_back({std::string(name), std::move(value)});
}

void DiagnosticSpan::fail(const Error& error) {
  // Cancellation is not recorded as a failure. Among other errors the last one wins.
  if (!state_ || is_canceled(error)) return;
  state_->error = error;
}

void DiagnosticSpan::end() {
  if (!state_) return;
  // Taking the state first makes a second end(), including the one from the destructor, do
  // nothing.
  std::unique_ptr<State> state = std::move(state_);
  // Restores the outer context before emission, so hooks that ask for the current context no
  // longer see this span.
  state->scope.reset();
  DiagnosticEvent event;
  event.module = std::move(state->module);
  event.extent = DiagnosticExtent{state->start, DiagnosticTimestamp::now(), true};
  event.message_template = std::move(state->message_template);
  event.properties = std::move(state->properties);
  if (state->error) {
    event.properties.push_back({"err", *state->error});
    event.properties.push_back({"lvl", DiagnosticLevel::Error});
  }
  event.properties.push_back({"evt_kind", std::string("span")});
  event.properties.push_back({"span_id", DiagnosticSpanId{state->context.span_id}});
  // A parent of zero means there was no outer span id, so the property is left out.
  if (state->parent != 0) {
    event.properties.push_back({"span_parent", DiagnosticSpanId{state->parent}});
  }
  event.properties.push_back({"trace_id", DiagnosticTraceId{state->context.trace_id}});
  emit_diagnostic_event(event);
}

void LocalAnalyzerBuffer::capture(const DiagnosticEvent& event) {
  // The copy is made before locking, so other threads don't wait for its allocations.
  CapturedEvent copy = event;
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(copy));
}

std::vector<CapturedEvent> LocalAnalyzerBuffer::take_all() {
  std::vector<CapturedEvent> out;
  std::lock_guard lock(mutex_);
  // Swapping with an empty vector hands over all events and empties the buffer in one step under
  // the lock.
  out.swap(events_);
  return out;
}

std::size_t LocalAnalyzerBuffer::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::shared_ptr<LocalAnalyzerBuffer> current_local_analyzer_buffer() {
  // Gives null when the thread has no buffer or its buffer is of another type.
  return std::dynamic_pointer_cast<LocalAnalyzerBuffer>(tls_analyzer);
}

}  // namespace oskel::runtime
