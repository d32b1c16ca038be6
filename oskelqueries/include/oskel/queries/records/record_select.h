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
#include "oskel/queries/linker/compiled_block.h"
#include "oskel/queries/linker/link.h"
#include "oskel/queries/records/first_stage.h"
#include "oskel/queries/records/record_pipeline.h"
#include "oskel/queries/records/record_producer.h"
#include "oskel/queries/records/record_reducer.h"
#include "oskel/queries/records/top_rows_stage.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/json/columnar.h"
#include "oskel/value/value/decimal.h"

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

// A first reducer block taken apart to be composed with the producer: its one reduction with
// that reduction's accumulator (of any kind), or the linked reductions of a longer list;
// `short_circuit` for a short-circuiting reducer, which ends the read once every reduction is
// decided.
struct FusedReducer {
  std::optional<ToReduction<value::Accumulator>> single;
  std::vector<BoxedRowReduction> list;
  bool short_circuit = false;
};

// When the first block is a reducer (general or short-circuiting), takes it out of `blocks`;
// none, with `blocks` unchanged, for any other block list. A reduction the linker cannot build
// is its error.
Result<std::optional<FusedReducer>> take_fused_reducer(std::vector<CompiledBlock>& blocks);

// A stream that feeds every record of `source` into `downstream` inside the producer's stage and
// then hands on what `finish` takes out of it (a row of results, or collected rows): the
// `RecordReducerStream` of the read's step kind.
template <class Source, class Stage, class Finish>
std::unique_ptr<value::RowStream> make_record_stage_fed_stream(
    Source source, CompiledRecordRead read, Stage stage, Finish finish,
    std::unique_ptr<runtime::TaskExecutionContext> task, std::optional<std::uint64_t> now) {
  RecordTask rt{task.get(), now};
  if (read.id_only) {
    using Step = IdRecordStep<Stage>;
    return std::make_unique<RecordReducerStream<Source, Step, Finish>>(
        std::move(task), std::move(source),
        Step(std::move(read.plan.condition), read.plan.layout, std::move(stage), rt,
             read.bookmark),
        std::move(finish));
  }
  using Step = RecordProducer<Stage>;
  return std::make_unique<RecordReducerStream<Source, Step, Finish>>(
      std::move(task), std::move(source),
      Step(std::move(read.plan), std::move(stage), rt, read.bookmark), std::move(finish));
}
template <class Source, class Downstream, class Finish>
std::unique_ptr<value::RowStream> make_record_fed_stream(
    Source source, CompiledRecordRead read, Downstream downstream, Finish finish,
    std::unique_ptr<runtime::TaskExecutionContext> task, std::optional<std::uint64_t> now) {
  RowStage<Downstream> stage{std::move(read.projection), std::move(downstream)};
  return make_record_stage_fed_stream(std::move(source), std::move(read), std::move(stage),
                                      std::move(finish), std::move(task), now);
}

// When the first block is a limited sort a `TopRowsStage` can replace, takes it out of `blocks`
// and answers its key; none, with `blocks` unchanged, otherwise.
std::optional<TopRowsKey> take_top_rows(std::vector<CompiledBlock>& blocks,
                                        const Projection& projection);

// Lays out a projection-only read's members for `slot` first: its member in the first column,
// the projection's others in the second, read only for records the stage does not refuse. Any
// other read stays as it is.
void read_slot_first(CompiledRecordRead& read, const SelectRequest& request, std::uint64_t slot);

// The read's projected rows sorted and limited inside the producer's stage: the rows the sort
// block gives over the boxed read, in the same order.
template <class Source>
std::unique_ptr<value::RowStream> make_record_top_rows_stream(
    Source source, CompiledRecordRead read, TopRowsKey key,
    std::unique_ptr<runtime::TaskExecutionContext> task, std::optional<std::uint64_t> now) {
  TopRowsStage stage(std::move(read.projection), key);
  return make_record_stage_fed_stream(
      std::move(source), std::move(read), std::move(stage),
      [](auto& step) { return SortedRows{step.stage().take_heap()}; }, std::move(task), now);
}

// The records' projected rows reduced by `reducer` inside the producer's stage, answered as one
// row of the reductions' results: the same row the reducer block gives over the boxed read.
template <class Source>
std::unique_ptr<value::RowStream> make_record_reducer_stream(
    Source source, CompiledRecordRead read, FusedReducer reducer,
    std::unique_ptr<runtime::TaskExecutionContext> task, std::optional<std::uint64_t> now) {
  if (reducer.single) {
    return make_record_fed_stream(
        std::move(source), std::move(read), std::move(*reducer.single),
        [now](auto& step) { return step.stage().downstream.result(now); }, std::move(task), now);
  }
  const auto results = [](auto& step) {
    std::vector<Value> row;
    for (auto& r : step.stage().downstream.reductions) row.push_back(r->result());
    return row;
  };
  if (reducer.short_circuit) {
    return make_record_fed_stream(std::move(source), std::move(read),
                                  ToReportingReductions{std::move(reducer.list)}, results,
                                  std::move(task), now);
  }
  return make_record_fed_stream(std::move(source), std::move(read),
                                ToReductionList{std::move(reducer.list)}, results, std::move(task),
                                now);
}

// A first transform, distinct or reverse block taken apart to be composed with the producer:
// the transform's columns become a second projection feeding the sink, the distinct's key
// expressions filter the projected rows, and a reverse collects every projected row.
struct FusedRowStage {
  enum class Kind : std::uint8_t { Transform, Distinct, Reverse };
  Kind kind = Kind::Transform;
  // The transform's columns or the distinct's keys; none for a reverse.
  std::vector<expr::CompiledExpression> expressions;
};

// When the first block is a transform, a distinct or a reverse, takes it out of `blocks`; none,
// with `blocks` unchanged, for any other block list.
std::optional<FusedRowStage> take_fused_row_stage(std::vector<CompiledBlock>& blocks);

// The read's projected rows handed through `stage` inside the producer's stage: the same rows,
// in the same order, as the stage's block gives over the boxed read.
template <class Source>
std::unique_ptr<value::RowStream> make_record_row_stage_stream(
    Source source, CompiledRecordRead read, FusedRowStage stage,
    std::unique_ptr<runtime::TaskExecutionContext> task, std::optional<std::uint64_t> now) {
  constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
  if (stage.kind == FusedRowStage::Kind::Reverse) {
    return make_record_fed_stream(
        std::move(source), std::move(read), ToValueList{},
        [](auto& step) { return ReversedRows{std::move(step.stage().downstream.rows)}; },
        std::move(task), now);
  }
  auto stream_of = [&]<class Downstream>(Downstream downstream) {
    using Stage = RowStage<Downstream>;
    RecordTask rt{task.get(), now};
    Stage row_stage{std::move(read.projection), std::move(downstream)};
    auto over = [&]<class Step>(Step step) -> std::unique_ptr<value::RowStream> {
      auto stream = std::make_unique<RecordPipelineStream<Source, Step>>(
          std::move(task), std::move(source), std::move(step), kNoLimit);
      if constexpr (requires { stream->record_step().stage().downstream.produced; }) {
        stream->record_step().stage().downstream.produced = stream->produced_cell();
      }
      return stream;
    };
    if (read.id_only) {
      return over(IdRecordStep<Stage>(std::move(read.plan.condition), read.plan.layout,
                                      std::move(row_stage), rt, read.bookmark));
    }
    return over(RecordProducer<Stage>(std::move(read.plan), std::move(row_stage), rt,
                                      read.bookmark));
  };
  if (stage.kind == FusedRowStage::Kind::Transform) {
    return stream_of(ToProjection{Projection(std::move(stage.expressions)), nullptr});
  }
  return stream_of(ToDistinctByKey{std::move(stage.expressions), {}, {}, nullptr, nullptr});
}

// A record read over `source` with the vertex's blocks: the read and every block are compiled
// before any record is read (a failure closes the source and is returned); then the first
// block is fused with the producer where `first` allows and a fused form exists, and the other
// blocks are linked over the stream, each boxed.
template <class Source>
Result<std::unique_ptr<value::RowStream>> link_record_pipeline(
    Source source, const SelectRequest& request, std::deque<Block> blocks,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime,
    const std::optional<std::string>& partition = std::nullopt,
    FirstStage first = FirstStage::Lazy) {
  auto read = compile_record_read(request);
  if (!read) {
    (void)source.close();
    return std::unexpected(std::move(read).error());
  }
  auto compiled = compile_blocks(std::move(blocks));
  if (!compiled) {
    (void)source.close();
    return std::unexpected(std::move(compiled).error());
  }
  auto context = std::make_unique<runtime::TaskExecutionContext>(runtime.context, task);
  std::unique_ptr<value::RowStream> stream;
  // A bookmark row would be reduced, dropped as a repeated key or collected: reads with
  // bookmarks keep the boxed first block.
  if (first != FirstStage::Boxed && !read->bookmark) {
    if (const std::optional<TopRowsKey> key = take_top_rows(*compiled, read->projection)) {
      read_slot_first(*read, request, key->slot);
      stream = make_record_top_rows_stream(std::move(source), std::move(*read), *key,
                                           std::move(context), runtime.now);
    }
  }
  if (!stream && first == FirstStage::Fused && !read->bookmark) {
    auto reducer = take_fused_reducer(*compiled);
    if (!reducer) {
      (void)source.close();
      return std::unexpected(std::move(reducer).error());
    }
    if (*reducer) {
      stream = make_record_reducer_stream(std::move(source), std::move(*read), std::move(**reducer),
                                          std::move(context), runtime.now);
    } else if (auto stage = take_fused_row_stage(*compiled)) {
      stream = make_record_row_stage_stream(std::move(source), std::move(*read), std::move(*stage),
                                            std::move(context), runtime.now);
    }
  }
  if (!stream) {
    stream = OSKEL_TRY(
        make_record_stream(std::move(source), std::move(*read), std::move(context), runtime.now));
  }
  if (compiled->empty()) return stream;
  return link_block_chain(std::move(stream), std::move(*compiled), task, runtime, partition);
}

}  // namespace oskel::queries
