// Vertex tracing: a sampled job reports one span event (location, computation, description,
// metrics, error), an unsampled one reports nothing; the traced stream of the pulled vertex
// completes its span once, at its end, its failure or its drop; the trace context is the
// vertex's while it runs and restored afterwards.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "linker_test_support.h"
#include "oskel/queries/exec/analyzer_event_writer.h"
#include "oskel/queries/exec/partition_files.h"
#include "oskel/queries/exec/traced_vertex.h"
#include "oskel/queries/linker/start_dataflow.h"
#include "oskel/runtime/errors.h"
#include "oskel/value/json/write.h"

namespace oskel::queries {
namespace {

using namespace testing;
using runtime::CapturedEvent;
using runtime::DiagnosticValue;
using Rows = std::vector<std::string>;

constexpr u128 kTrace = make_u128(0x0123456789abcdefULL, 0xfedcba9876543210ULL);

DiagnosticContextData sampled_context() { return DiagnosticContextData{kTrace, 0x77, 0x99, true}; }

// Captures what is emitted on this thread while the fixture lives.
class TracedVertex : public ::testing::Test {
 protected:
  TracedVertex() { runtime::analyzer_buffer::set(buffer_); }
  ~TracedVertex() override { runtime::analyzer_buffer::clear(); }

  std::vector<CapturedEvent> events() { return buffer_->take_all(); }

  static std::string text(const CapturedEvent& e, std::string_view name) {
    const DiagnosticValue* v = e.property(name);
    return v ? runtime::diagnostic_value_text(*v) : std::string("<absent>");
  }

  // Runs a scalar vertex with `blocks` as a traced job whose pipeline `compile` may replace.
  Result<void> run_job(const DiagnosticContextData& ctx, std::deque<Block> blocks,
                       value::RowSink& out) {
    RootVertex vertex{ScalarVertexInput{}, std::move(blocks)};
    return run_vertex_job_traced(
        ctx, kLocationLocal, rt_.context,
        [&] { return describe_vertex(vertex.input, vertex.blocks); },
        [&] {
          return run_vertex_task(
              rt_.context, runtime::TaskDescriptor{}, ctx,
              [&](const runtime::TaskDescriptor& d) {
                seen_context_ = runtime::current_trace_context();
                return compile_root_vertex(std::move(vertex), d, rt_);
              },
              out);
        });
  }

  std::shared_ptr<runtime::LocalAnalyzerBuffer> buffer_ =
      std::make_shared<runtime::LocalAnalyzerBuffer>();
  QueryRuntime rt_ = test_runtime();
  std::optional<runtime::TraceContext> seen_context_;
};

TEST_F(TracedVertex, SampledJobReportsOneSpanWithItsRowsOut) {
  Collect out;
  ASSERT_TRUE(run_job(sampled_context(),
                      {reducer({reduction(ReductionOperation::Kind::Count, "1")})}, out));
  EXPECT_EQ(out.rows, (Rows{"1"}));
  // The pipeline was linked in the vertex's own span; the thread's context is back afterwards.
  ASSERT_TRUE(seen_context_);
  EXPECT_EQ(*seen_context_, (runtime::TraceContext{kTrace, 0x99, 1}));
  EXPECT_FALSE(runtime::current_trace_context());

  std::vector<CapturedEvent> got = events();
  ASSERT_EQ(got.size(), 1u);
  const CapturedEvent& e = got[0];
  EXPECT_EQ(e.module, "oskelqueries::executor::stream::traced");
  EXPECT_EQ(e.rendered_message(), "local vertex scalar | reduce");
  ASSERT_TRUE(e.extent);
  EXPECT_TRUE(e.extent->range);
  EXPECT_TRUE(e.is_span());
  std::vector<std::string> names;
  for (const auto& p : e.properties) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"computation", "evt_kind", "location", "metrics",
                                             "span_id", "span_parent", "trace_id", "vertex"}));
  EXPECT_EQ(text(e, "metrics"), R"({"rows_out":1,"cached":null,"indexed":null})");
  EXPECT_EQ(text(e, "span_id"), "0000000000000099");
  EXPECT_EQ(text(e, "span_parent"), "0000000000000077");
  EXPECT_EQ(text(e, "trace_id"), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(text(e, "location"), "local");
  const std::string vertex = text(e, "vertex");
  EXPECT_TRUE(vertex.starts_with(R"({"input_kind":"scalar","blocks":[)")) << vertex;
  // The task was registered under the span id.
  EXPECT_EQ(rt_.context->task_stats(runtime::TaskId{0x99}).minimum, 1u);
}

TEST_F(TracedVertex, UnsampledJobRunsAndReportsNothing) {
  DiagnosticContextData ctx = sampled_context();
  ctx.sampled = false;
  Collect out;
  ASSERT_TRUE(run_job(ctx, {transform({"1"})}, out));
  EXPECT_EQ(out.rows, (Rows{"1"}));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(rt_.context->task_stats(runtime::TaskId{0x99}).minimum, 1u);
}

// A pipeline that hands out `rows` rows and then fails with `error`.
class FailingRows final : public value::RowStream {
 public:
  FailingRows(int rows, Error error) : rows_(rows), error_(std::move(error)) {}
  Result<value::StreamStep> run_step(value::RowSink& sink) override {
    if (rows_ == 0) return fail(error_);
    --rows_;
    const Value v = Value::boolean(true);
    OSKEL_TRY(sink.push_row(std::span<const Value>(&v, 1)));
    return value::StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    while (true) OSKEL_TRY(run_step(sink));
  }

 private:
  int rows_;
  Error error_;
};

TEST_F(TracedVertex, FailedAndCancelledJobs) {
  struct Case {
    const char* name;
    Error error;
    bool reported;
  };
  const Case cases[] = {
      {"failed", Error::generic("the disk is on fire"), true},
      {"cancelled", runtime::canceled_error(), false},
      {"cancelled inside",
       Error::wrap(runtime::kRuntimeDomain, 0, "outer", runtime::canceled_error()), false},
  };
  for (const Case& c : cases) {
    rt_ = test_runtime();
    const DiagnosticContextData ctx = sampled_context();
    Collect out;
    Result<void> r = run_vertex_job_traced(
        ctx, kLocationRemote, rt_.context,
        [] {
          return SpanDescription{"scalar", "null"};
        },
        [&] {
          return run_vertex_task(
              rt_.context, runtime::TaskDescriptor{}, ctx,
              [&](const runtime::TaskDescriptor&) -> Result<std::unique_ptr<value::RowStream>> {
                return std::make_unique<FailingRows>(2, c.error);
              },
              out);
        });
    ASSERT_FALSE(r) << c.name;
    // The query's first failure is the job's result.
    EXPECT_EQ(r.error().message(), rt_.context->failure()->message()) << c.name;
    std::vector<CapturedEvent> got = events();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].rendered_message(), "remote vertex scalar");
    EXPECT_EQ(text(got[0], "metrics"), R"({"rows_out":2,"cached":null,"indexed":null})") << c.name;
    if (c.reported) {
      EXPECT_EQ(text(got[0], "lvl"), "error");
      EXPECT_NE(text(got[0], "err").find("the disk is on fire"), std::string::npos);
    } else {
      EXPECT_EQ(got[0].property("err"), nullptr) << c.name;
      EXPECT_EQ(got[0].property("lvl"), nullptr) << c.name;
    }
  }
}

TEST_F(TracedVertex, TracedStreamCompletesOnce) {
  const DiagnosticContextData ctx{0, 0, 5, true};
  // Stepped to its end: the event goes at the finishing step, the drop adds none.
  {
    TracedStream s(std::make_unique<FixedRows>(std::vector<std::vector<std::string>>{{"1"}, {"2"}}),
                   kLocationImmediate, SpanDescription{"scalar", "null"}, ctx);
    Collect sink;
    ASSERT_TRUE(s.run_step(sink));
    EXPECT_TRUE(events().empty());
    ASSERT_TRUE(drain_by_steps(s, sink));
    EXPECT_EQ(sink.rows, (Rows{"1", "2"}));
    std::vector<CapturedEvent> got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].property("metrics"), nullptr);
    // A trace id of 0 leaves the ids out but the span is still reported.
    EXPECT_EQ(got[0].property("trace_id"), nullptr);
    EXPECT_EQ(got[0].property("span_parent"), nullptr);
    EXPECT_EQ(text(got[0], "span_id"), "0000000000000005");
  }
  EXPECT_TRUE(events().empty());
  // Dropped before its end: one event, without metrics and error.
  {
    TracedStream s(std::make_unique<FixedRows>(std::vector<std::vector<std::string>>{{"1"}, {"2"}}),
                   kLocationImmediate, SpanDescription{"scalar", "null"}, ctx);
    Collect sink;
    ASSERT_TRUE(s.run_step(sink));
  }
  std::vector<CapturedEvent> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].property("metrics"), nullptr);
  EXPECT_EQ(got[0].property("err"), nullptr);
  // A run to completion that fails: the error and the metrics, the error passed on unchanged.
  {
    TracedStream s(std::make_unique<FailingRows>(1, Error::generic("broken")), kLocationImmediate,
                   SpanDescription{"scalar", "null"}, ctx);
    Collect sink;
    Result<void> r = s.run_to_completion(sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "broken");
    EXPECT_FALSE(runtime::current_trace_context());
  }
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(text(got[0], "err"), "broken");
  EXPECT_NE(got[0].property("metrics"), nullptr);
  // A disabled span (no description) emits nothing.
  {
    TracedStream s(std::make_unique<FixedRows>(std::vector<std::vector<std::string>>{{"1"}}),
                   kLocationImmediate, std::nullopt, ctx);
    Collect sink;
    ASSERT_TRUE(s.run_to_completion(sink));
  }
  EXPECT_TRUE(events().empty());
}

TEST(TracedVertexText, ComputationTextsAndLabels) {
  InputPortData port;
  port.sequential = true;
  struct Case {
    VertexInput input;
    std::deque<Block> blocks;
    std::string_view text;
  };
  ReadInput read;
  read.source = "stream";
  DeleteInput del;
  del.source = "stream";
  Case cases[] = {
      {ScalarVertexInput{}, {filter("true"), reducer({})}, "scalar | filter | reduce"},
      {PortVertexInput{port}, {limit(1)}, "sequential port | limit"},
      {PortVertexInput{}, {}, "unordered port"},
      {ScalarVertexInput{}, {}, "scalar"},
      {ReadRecordsVertexInput{read}, {}, "read stream"},
      {ReadPartitionVertexInput{read, nullptr}, {}, "read stream partition"},
      {DeleteRecordsVertexInput{del}, {}, "delete from stream"},
      {ExecuteProcedureVertexInput{ExecInput{"sp_x", {}, 0}}, {}, "exec sp_x"},
  };
  for (const Case& c : cases) EXPECT_EQ(vertex_computation_text(c.input, c.blocks), c.text);
}

TEST(TracedVertexText, DescriptionsLeaveAbsentFieldsOut) {
  InputPortData port;
  port.id = make_u128(0, 300);
  port.segment_count = 4;
  const std::deque<Block> none;
  EXPECT_EQ(describe_vertex(ScalarVertexInput{}, none).vertex,
            R"({"input_kind":"scalar","blocks":[]})");
  VertexOutput output{make_u128(1, 0), 3, std::nullopt};
  TextSet requirements{"local", "v2"};
  EXPECT_EQ(describe_vertex(PortVertexInput{port}, none, &output, &requirements).vertex,
            R"({"input_kind":"port","input_port_id":300,"input_segment_count":4,)"
            R"("input_merge":"unordered","output_port_id":18446744073709551616,)"
            R"("output_segment":3,"blocks":[],"requirements":["local","v2"]})");
}

// A partition that shows its id range and file count, beside one that shows nothing.
struct ExtentPartition final : SourcePartition, DescribedPartition {
  PartitionExtent shown;
  explicit ExtentPartition(PartitionExtent e) : shown(e) {}
  PartitionExtent extent() const override { return shown; }
};
struct OpaquePartition final : SourcePartition {};

TEST(TracedVertexText, PartitionedInputsShowTheirRangeAndFileCount) {
  ReadInput read;
  read.source = "stream";
  const std::deque<Block> blocks{limit(2)};
  const PartitionHandle described =
      std::make_shared<const ExtentPartition>(PartitionExtent{make_u128(1, 5), make_u128(2, 0), 3});
  VertexOutput output{7, 1, std::nullopt};
  TextSet requirements{"v2"};
  // Job form: after the output edge, before the blocks; ids as whole 128-bit numbers.
  EXPECT_EQ(
      describe_vertex(ReadPartitionVertexInput{read, described}, blocks, &output, &requirements)
          .vertex,
      R"({"input_kind":"read stream partition","output_port_id":7,"output_segment":1,)"
      R"("partition_range_start":18446744073709551621,)"
      R"("partition_range_end":36893488147419103232,"partition_file_count":3,)"
      R"("blocks":[{"Limit":{"propagated_cols":1,"limit":2}}],"requirements":["v2"]})");
  // Immediate form, an execute-partition input, a partition of no files over an empty range.
  const PartitionHandle empty = std::make_shared<const ExtentPartition>(PartitionExtent{0, 0, 0});
  EXPECT_EQ(
      describe_vertex(ExecutePartitionVertexInput{PartitionExecuteData{"sp_p", {}, 2}, empty}, {})
          .vertex,
      R"({"input_kind":"exec sp_p partition","partition_range_start":0,)"
      R"("partition_range_end":0,"partition_file_count":0,"blocks":[]})");
  // A partition that does not describe itself, or none, leaves the three fields out.
  for (const PartitionHandle& p :
       {PartitionHandle(std::make_shared<const OpaquePartition>()), PartitionHandle()}) {
    EXPECT_EQ(describe_vertex(ReadPartitionVertexInput{read, p}, {}).vertex,
              R"({"input_kind":"read stream partition","blocks":[]})");
  }
}

TEST(TracedVertexText, ImmediateContexts) {
  InputPortData port;
  port.id = make_u128(0x1111000000000000ULL, 0x0000000000002222ULL);
  // A port vertex's span id is its port's halves combined, the same on every run.
  EXPECT_EQ(immediate_vertex_context(PortVertexInput{port}).span_id, 0x1111000000002222ULL);
  // Without a trace context: no trace, no parent, sampled; a fresh span id each time.
  const DiagnosticContextData a = immediate_vertex_context(ScalarVertexInput{});
  EXPECT_EQ(a.trace_id, 0u);
  EXPECT_EQ(a.span_parent, 0u);
  EXPECT_TRUE(a.sampled);
  EXPECT_NE(a.span_id, immediate_vertex_context(ScalarVertexInput{}).span_id);
  // Inside one: its trace, its span as the parent, its sampling.
  runtime::TraceContextScope scope(runtime::TraceContext{kTrace, 42, 0});
  const DiagnosticContextData b = immediate_vertex_context(ScalarVertexInput{});
  EXPECT_EQ(b.trace_id, kTrace);
  EXPECT_EQ(b.span_parent, 42u);
  EXPECT_FALSE(b.sampled);
}

TEST_F(TracedVertex, TracedRootOfADataflow) {
  Dataflow d;
  d.root = RootVertex{ScalarVertexInput{}, {}};
  d.root.blocks.push_back(transform({"'x'"}));
  d.trace = true;
  auto root = start_dataflow(std::move(d), runtime::TaskDescriptor{}, rt_);
  ASSERT_TRUE(root);
  auto* traced = dynamic_cast<TracedStream*>(root->get());
  ASSERT_NE(traced, nullptr);
  // The statistics are read through the traced pipeline's runtime context.
  ASSERT_NE(traced->runtime_context_of(), nullptr);
  EXPECT_EQ(traced->runtime_context_of()->inner(), rt_.context.inner());
  Collect sink;
  ASSERT_TRUE(traced->run_to_completion(sink));
  EXPECT_EQ(sink.rows, (Rows{"\"x\""}));
  std::vector<CapturedEvent> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rendered_message(), "immediate vertex scalar | transform");
  EXPECT_EQ(text(got[0], "metrics"), R"({"rows_out":null,"cached":null,"indexed":null})");
}

}  // namespace
}  // namespace oskel::queries
