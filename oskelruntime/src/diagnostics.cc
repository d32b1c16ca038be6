#include "oskel/runtime/diagnostics.h"

#include <atomic>

#include "oskel/runtime/errors.h"

namespace oskel::runtime {
namespace {

thread_local std::shared_ptr<AnalyzerBuffer> tls_analyzer;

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes 2*N hex digits; false on a non-hex digit.
template <std::size_t N>
bool decode_hex(std::string_view digits, std::array<std::uint8_t, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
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
  TraceContextFrame frame = OSKEL_TRY(parse_traceparent(text));
  AmbientSlot& slot = tls_ambient;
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
}  // namespace oskel::runtime
