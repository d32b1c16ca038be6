// The emission seam: events and spans of the engine reach the installed exporter and the
// analyzer buffer bound to the emitting thread; trace context scopes parent what is emitted
// inside them and are restored when they end.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oskel/runtime/diagnostics.h"
#include "oskel/runtime/errors.h"

namespace oskel::runtime {
namespace {

// Destination for export_event, which drops events while this is null. It points at a vector local
// to a test body, so the fixture's destructor resets it before another test can emit into a vector
// that is gone.
std::vector<DiagnosticEvent>* g_exported = nullptr;
void export_event(const DiagnosticEvent& e) {
  if (g_exported != nullptr) g_exported->push_back(e);
}

// Binds a fresh buffer to the test's thread and undoes both the binding and the export hook
// afterwards. Both outlive a single test, so leftovers would make later tests see a listener they
// did not install.
class DiagnosticsEmission : public ::testing::Test {
 protected:
  // buffer_ is declared below but already holds its object here, because default member
  // initializers run before the constructor body.
  DiagnosticsEmission() { analyzer_buffer::set(buffer_); }
  ~DiagnosticsEmission() override {
    analyzer_buffer::clear();
    set_diagnostic_emit_hooks({});
    g_exported = nullptr;
  }
  std::shared_ptr<LocalAnalyzerBuffer> buffer_ = std::make_shared<LocalAnalyzerBuffer>();
};

// The "<absent>" marker keeps a missing property apart from one that is present with an empty
// text.
std::string text_of(const DiagnosticEvent& e, std::string_view name) {
  const DiagnosticValue* v = e.property(name);
  return v ? diagnostic_value_text(*v) : "<absent>";
}

TEST_F(DiagnosticsEmission, BoundBufferCapturesEveryEventOfItsThread) {
  EXPECT_TRUE(diagnostics_listening());
  emit_diagnostic("oskel::test", DiagnosticLevel::Warn, "saw {n} things",
                  {{"n", std::uint64_t{3}}});
  std::thread([] {
    // Another thread has no buffer and no exporter: nobody listens, nothing is captured.
    EXPECT_FALSE(diagnostics_listening());
    emit_diagnostic("oskel::test", DiagnosticLevel::Info, "elsewhere");
  }).join();
  // The other thread has been joined, so the buffer is read without a race, and a size of 1 also
  // proves that "elsewhere" was not captured. take_all() empties the buffer, as the last check
  // confirms.
  std::vector<CapturedEvent> got = buffer_->take_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].module, "oskel::test");
  EXPECT_EQ(got[0].rendered_message(), "saw 3 things");
  EXPECT_EQ(text_of(got[0], "lvl"), "warn");
  ASSERT_TRUE(got[0].extent);
  EXPECT_FALSE(got[0].extent->range);
  EXPECT_EQ(buffer_->size(), 0u);
}

TEST_F(DiagnosticsEmission, ExporterTakesEventsBeforeTheBuffer) {
  std::vector<DiagnosticEvent> exported;
  g_exported = &exported;
  set_diagnostic_emit_hooks({export_event});
  // With the buffer unbound the hook is the only listener left, so diagnostics_listening() can be
  // true only because of it. The fixture still owns buffer_, which lets the test check that it
  // stayed empty.
  analyzer_buffer::clear();
  EXPECT_TRUE(diagnostics_listening());
  emit_diagnostic("oskel::test", DiagnosticLevel::Info, "one");
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].rendered_message(), "one");
  EXPECT_EQ(buffer_->size(), 0u);
}

TEST_F(DiagnosticsEmission, SpansNestAndRestoreTheContext) {
  // Trace id halves 1 and 2, parent span 0x10, sampled flag set. As text these become 16 hex
  // digits per 64-bit half, which is what the trace_id and span_parent checks on the outer span
  // expect.
  const TraceContext host{make_u128(1, 2), 0x10, 1};
  {
    TraceContextScope scope(host);
    DiagnosticSpan outer("oskel::test", "compute restriction on {condition}",
                         {{"condition", std::string("a > 1")}});
    ASSERT_TRUE(outer.active());
    // An active span becomes the current context itself: it keeps the host's trace id but puts its
    // own span id in place, so whatever starts inside it is parented to it.
    EXPECT_EQ(current_trace_context()->span_id, outer.context().span_id);
    EXPECT_EQ(outer.context().trace_id, host.trace_id);
    {
      DiagnosticSpan inner("oskel::test", "reduce {operation}");
      inner.record("operation", std::string("sum"));
      // Recording a name again replaces its value, so the message renders as "reduce count" and
      // not "reduce sum".
      inner.record("operation", std::string("count"));
      inner.fail(Error::generic("no room"));
    }
    EXPECT_EQ(current_trace_context()->span_id, outer.context().span_id);
    outer.fail(canceled_error());
    // Ending early restores the host context at once, although the span object is still alive. The
    // second end() and the destructor must then do nothing, or more than two events would be
    // captured.
    outer.end();
    EXPECT_EQ(current_trace_context(), host);
    outer.end();
  }
  EXPECT_FALSE(current_trace_context());
  std::vector<CapturedEvent> got = buffer_->take_all();
  ASSERT_EQ(got.size(), 2u);
  // Spans are emitted when they end, not when they start, so the inner one comes first.
  const CapturedEvent& inner = got[0];
  const CapturedEvent& outer = got[1];
  EXPECT_EQ(inner.rendered_message(), "reduce count");
  EXPECT_TRUE(inner.is_span());
  EXPECT_EQ(text_of(inner, "err"), "no room");
  EXPECT_EQ(text_of(inner, "lvl"), "error");
  EXPECT_EQ(text_of(inner, "span_parent"), text_of(outer, "span_id"));
  EXPECT_EQ(text_of(outer, "span_parent"), "0000000000000010");
  EXPECT_EQ(text_of(outer, "trace_id"), "00000000000000010000000000000002");
  EXPECT_EQ(outer.rendered_message(), "compute restriction on a > 1");
  // A cancellation is no failure of the span.
  EXPECT_EQ(outer.property("err"), nullptr);
  ASSERT_TRUE(outer.extent);
  EXPECT_TRUE(outer.extent->range);
}

// All three cases share one buffer, and only the last span may reach it. The final count of one
// event therefore also proves that the first two spans emitted nothing.
TEST_F(DiagnosticsEmission, InertSpans) {
  {
    // Not sampled: nothing is emitted and the context stays the caller's.
    TraceContextScope scope(TraceContext{5, 6, 0});
    DiagnosticSpan span("oskel::test", "x");
    EXPECT_FALSE(span.active());
    EXPECT_EQ(current_trace_context()->span_id, 6u);
  }
  analyzer_buffer::clear();
  {
    // Nobody listening.
    DiagnosticSpan span("oskel::test", "x");
    EXPECT_FALSE(span.active());
  }
  analyzer_buffer::set(buffer_);
  {
    // No context at all: the span roots a sampled trace of its own.
    DiagnosticSpan span("oskel::test", "x");
    ASSERT_TRUE(span.active());
    EXPECT_NE(span.context().trace_id, 0u);
    EXPECT_TRUE(span.context().sampled());
  }
  std::vector<CapturedEvent> got = buffer_->take_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].property("span_parent"), nullptr);
}

// An explicit TraceContextScope takes precedence over the thread's ambient traceparent, even when
// the scope is unsampled. The ambient value shows through again once the scope ends.
TEST_F(DiagnosticsEmission, ScopesFallBackToTheAmbientTraceparent) {
  ASSERT_TRUE(ambient_traceparent::set("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"));
  std::optional<TraceContext> ambient = current_trace_context();
  ASSERT_TRUE(ambient);
  EXPECT_EQ(ambient->trace_id, make_u128(0x0af7651916cd43ddULL, 0x8448eb211c80319cULL));
  EXPECT_EQ(ambient->span_id, 0xb7ad6b7169203331ULL);
  EXPECT_TRUE(ambient->sampled());
  {
    TraceContextScope scope(TraceContext{1, 2, 0});
    EXPECT_EQ(current_trace_context()->span_id, 2u);
  }
  EXPECT_EQ(current_trace_context(), ambient);
  // The fixture does not clear the ambient slot, so this must happen here, or spans in later tests
  // on this thread would pick up this trace as their parent.
  ambient_traceparent::clear();
  EXPECT_FALSE(current_trace_context());
}

TEST(DiagnosticValues, TextsAndReadings) {
  // Only the outermost message and the innermost cause are shown: the chain a, b, c gives "a (c)"
  // and skips b. An error without a cause gets no parentheses.
  EXPECT_EQ(diagnostic_value_text(Error::wrap(
                kGenericDomain, 0, "a", Error::wrap(kGenericDomain, 0, "b", Error::generic("c")))),
            "a (c)");
  EXPECT_EQ(diagnostic_value_text(Error::generic("plain")), "plain");
  EXPECT_EQ(diagnostic_value_text(DiagnosticSpanId{0xab}), "00000000000000ab");
  EXPECT_EQ(diagnostic_value_level(std::string("warn")), DiagnosticLevel::Warn);
  // Level names are matched case-sensitively, while the hex digits of ids below may be upper case.
  // Ids that are all zeros read as no id.
  EXPECT_EQ(diagnostic_value_level(std::string("Warn")), std::nullopt);
  EXPECT_EQ(diagnostic_value_trace_id(std::string(32, '0')), std::nullopt);
  EXPECT_EQ(diagnostic_value_span_id(std::string("00000000000000AB")), 0xabu);
  EXPECT_EQ(diagnostic_value_span_id(DiagnosticSpanId{0}), std::nullopt);
  // Doubled braces render as single literal ones, and a placeholder with no matching property
  // stays in the text as written.
  DiagnosticEvent e{"m", std::nullopt, "{{literal}} {a} {missing}", {{"a", true}}};
  EXPECT_EQ(e.rendered_message(), "{literal} true {missing}");
}

}  // namespace
}  // namespace oskel::runtime
