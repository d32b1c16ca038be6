#pragma once

// Builds the row stream of a record read from the select request: compiles the condition and
// the projection against the record environment (with the request's sparse accessors as source
// columns), chooses an id-only step when neither needs the document (payloads are then never
// decoded) or the producer variant that reads the least of it, and fuses the projection with the
// sink stage. The request's bookmark argument becomes the producer's bookmark period.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/records/record_pipeline.h"
#include "oskel/queries/records/record_producer.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/json/columnar.h"

namespace oskel::queries {

// What an expression reads of the record.
struct RecordUse {
  bool this_ = false;
  bool id = false;
  std::set<std::uint64_t> columns;
  void add(const RecordUse& o) {
    this_ |= o.this_;
    id |= o.id;
    columns.insert(o.columns.begin(), o.columns.end());
  }
  bool needs_document() const { return this_ || !columns.empty(); }
};
RecordUse record_use(const Expression& e);

// The bookmark period of the request's arguments, if it has one (the last one wins).
std::optional<std::uint32_t> bookmark_period(const std::vector<PlanDirective>& args);

// The compiled form of a request, before a source is attached.
struct CompiledRecordRead {
  RecordReadPlan plan;  // its variant is meaningless for an id-only read
  bool id_only = false;
  Projection projection;
  std::optional<std::uint32_t> bookmark;
};
Result<CompiledRecordRead> compile_record_read(const SelectRequest& request);

// The stream over `source`; `task` is the stream's own task context.
template <class Source>
Result<std::unique_ptr<value::RowStream>> make_record_stream(
    Source source, CompiledRecordRead read, std::unique_ptr<runtime::TaskExecutionContext> task,
    std::optional<std::uint64_t> now) {
  constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
  RecordTask rt{task.get(), now};
  const bool unchecked_id_step = read.id_only && read.plan.condition.has_value();
  const bool unchecked_producer =
      !read.id_only && (read.plan.variant == ProducerVariant::IdCondition ||
                        read.plan.variant == ProducerVariant::WholeDocument);
  auto finish = [&](auto stream) -> Result<std::unique_ptr<value::RowStream>> {
    return std::unique_ptr<value::RowStream>(std::move(stream));
  };
  if (read.id_only) {
    if (unchecked_id_step) {
      using Step = IdRecordStep<RowStage<ToSink>>;
      Step step(std::move(read.plan.condition), read.plan.layout,
                RowStage<ToSink>{std::move(read.projection), ToSink{nullptr}}, rt, read.bookmark);
      return finish(std::make_unique<RecordPipelineStream<Source, Step>>(
          std::move(task), std::move(source), std::move(step), kNoLimit));
    }
    using Step = IdRecordStep<RowStage<ToLimitedSink>>;
    auto stream = std::make_unique<RecordPipelineStream<Source, Step>>(
        std::move(task), std::move(source),
        Step(std::nullopt, read.plan.layout,
             RowStage<ToLimitedSink>{std::move(read.projection), ToLimitedSink{{}, nullptr}}, rt,
             read.bookmark),
        kNoLimit);
    stream->record_step().stage().downstream.limit = stream->limit_cells();
    return finish(std::move(stream));
  }
  if (unchecked_producer) {
    using Step = RecordProducer<RowStage<ToSink>>;
    Step step(std::move(read.plan), RowStage<ToSink>{std::move(read.projection), ToSink{nullptr}},
              rt, read.bookmark);
    return finish(std::make_unique<RecordPipelineStream<Source, Step>>(
        std::move(task), std::move(source), std::move(step), kNoLimit));
  }
  using Step = RecordProducer<RowStage<ToLimitedSink>>;
  auto stream = std::make_unique<RecordPipelineStream<Source, Step>>(
      std::move(task), std::move(source),
      Step(std::move(read.plan),
           RowStage<ToLimitedSink>{std::move(read.projection), ToLimitedSink{{}, nullptr}}, rt,
           read.bookmark),
      kNoLimit);
  stream->record_step().stage().downstream.limit = stream->limit_cells();
  return finish(std::move(stream));
}

}  // namespace oskel::queries
