#pragma once

// The last stage of an analyzed vertex: it runs the vertex's pipeline to its end, drops its rows,
// and answers one row holding every diagnostics event captured on the calling thread's
// `LocalAnalyzerBuffer` during the run: {"events": [...]}, one object per event in capture order,
// with the compact member names "@t" (end time), "@st" (start, for a span), "@m" (the rendered
// message), "@l" (level), "@x" (error), "@tr", "@sp", "@ps" (trace, span and parent span ids)
// beside the event's other properties (`evt_kind` and `span_name` are left out).
//
// The writer runs its pipeline at most once and answers at most one row over its life: later
// calls answer finished (a step) or success (a run) and do nothing else.

#include <memory>
#include <string>

#include "oskel/runtime/diagnostics.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

class LocalAnalyzerEventWriter final : public value::RowStream {
 public:
  explicit LocalAnalyzerEventWriter(std::unique_ptr<value::RowStream> inner)
      : inner_(std::move(inner)) {}

  // Errors: the pipeline's, "missing local analyzer buffer" (no buffer bound to the calling
  // thread), the sink's.
  Result<value::StreamStep> run_step(value::RowSink& sink) override;
  Result<void> run_to_completion(value::RowSink& sink) override;
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return inner_->runtime_context_of();
  }
  value::RowStream* inner() override { return inner_.get(); }

  bool done() const noexcept { return done_; }

 private:
  Result<value::RowAnswer> run(value::RowSink& sink);

  std::unique_ptr<value::RowStream> inner_;
  bool done_ = false;
};

// The event object of one captured event (members as above, sorted by name).
value::Value analyzer_event_object(const runtime::CapturedEvent& event);
// {"events": [...]} of `events`, in their order.
value::Value analyzer_events_value(const std::vector<runtime::CapturedEvent>& events);
// RFC 3339 in UTC with nine fractional digits: "2024-01-02T03:04:05.000000006Z".
std::string analyzer_timestamp_text(const runtime::DiagnosticTimestamp& t);
// A diagnostics value as a document value: null, booleans, numbers, text (errors, levels and ids
// by their text form), records parsed from their JSON; absent when a record does not parse.
value::Value document_value_of(const runtime::DiagnosticValue& v);

// A stream that binds `buffer` to the calling thread for each call into `inner` (the one bound
// before comes back afterwards): the pulls of an analyzed query capture on the puller's thread.
class AnalyzerBindingStream final : public value::RowStream {
 public:
  AnalyzerBindingStream(std::unique_ptr<value::RowStream> inner,
                        std::shared_ptr<runtime::AnalyzerBuffer> buffer)
      : inner_(std::move(inner)), buffer_(std::move(buffer)) {}
  Result<value::StreamStep> run_step(value::RowSink& sink) override;
  Result<void> run_to_completion(value::RowSink& sink) override;
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return inner_->runtime_context_of();
  }
  value::RowStream* inner() override { return inner_.get(); }

 private:
  std::unique_ptr<value::RowStream> inner_;
  std::shared_ptr<runtime::AnalyzerBuffer> buffer_;
};

// Runs `work` with `buffer` bound to the calling thread (when not null), restoring the buffer
// bound before afterwards, also on unwinding.
template <class F>
decltype(auto) with_analyzer_buffer(const std::shared_ptr<runtime::AnalyzerBuffer>& buffer,
                                    F&& work) {
  struct Restore {
    std::shared_ptr<runtime::AnalyzerBuffer> previous;
    bool active;
    ~Restore() {
      if (!active) return;
      if (previous) {
        runtime::analyzer_buffer::set(std::move(previous));
      } else {
        runtime::analyzer_buffer::clear();
      }
    }
  };
  Restore restore{buffer ? runtime::analyzer_buffer::current() : nullptr, buffer != nullptr};
  if (buffer) runtime::analyzer_buffer::set(buffer);
  return std::forward<F>(work)();
}

}  // namespace oskel::queries
