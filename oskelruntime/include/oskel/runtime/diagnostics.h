#pragma once

// The per-thread slots through which diagnostics reach the work running on a thread, and the
// wrapper that runs work on behalf of its owner.
//
// - The local analyzer buffer: the query whose work the thread runs may collect a copy of every
//   diagnostic event emitted on the thread; the diagnostics emitter appends to the buffer in the
//   slot.
// - The ambient traceparent: a trace context set by the host for its thread, so that diagnostics
//   emitted afterwards on the thread are parented to it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "oskel/runtime/alloc.h"
#include "oskel/std/error.h"

namespace oskel::runtime {

// The buffer of captured events of one query. The diagnostics layer derives the concrete buffer.
class AnalyzerBuffer {
 public:
  virtual ~AnalyzerBuffer() = default;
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

}  // namespace oskel::runtime
