/*
 * Turns a list of query blocks into one pull chain of row streams and supplies the one-row source
 * for a query that reads no input. Blocks are first compiled, then linked in list order: each
 * operator takes ownership of the stream built so far and becomes the upstream of the next, so the
 * last block ends up outermost and is the stream the caller drives. Compile and link errors come
 * back as a `Result`, and the source, owned by the call from the start, is destroyed with the
 * half-built chain. The task and runtime are shared by all the operators.
 */
#include "oskel/queries/linker/link.h"

#include <string>
#include <utility>

#include "operators.h"
#include "oskel/queries/linker/reductions.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/panic.h"

namespace oskel::queries {

namespace {

using linker_detail::Stream;
using value::StreamStep;

// Wraps `upstream` in the operator of `block`. Every operator gets a task context of its own,
// created before the dispatch, all of them registered under the vertex's task.
Result<Stream> link_block(Stream upstream, CompiledBlock block, const runtime::TaskDescriptor& task,
                          const QueryRuntime& runtime,
                          const std::optional<std::string>& partition) {
  // Moved into exactly one operator, since every case below returns.
  runtime::TaskExecutionContext context(runtime.context, task);
  switch (block.kind()) {
    case CompiledBlockKind::Reducer: {
      // A reference into `block`, which this function owns by value, so moving reductions out of
      // it is fine until the return.
      auto& single = block.as<CompiledReducer>().reductions;
      // A lone reduction goes to its own operator still compiled, without the `build_reductions`
      // step. An empty list does not count as single and takes the general path.
      if (single.size() == 1) {
        return linker_detail::make_single_reducer(std::move(upstream), std::move(single[0]), false,
                                                  std::move(context), runtime);
      }
      auto reductions = OSKEL_TRY(build_reductions(std::move(single)));
      return linker_detail::make_reducer(std::move(upstream), std::move(reductions),
                                         std::move(context), runtime);
    }
    case CompiledBlockKind::ShortCircuitingReducer: {
      auto& reductions = block.as<CompiledShortCircuitingReducer>().reductions;
      // The same split as for the plain reducer; the `true` passed here is what tells the shared
      // single-reduction operator to short-circuit.
      if (reductions.size() == 1) {
        return linker_detail::make_single_reducer(std::move(upstream), std::move(reductions[0]),
                                                  true, std::move(context), runtime);
      }
      auto boxed = OSKEL_TRY(build_reductions(std::move(reductions)));
      return linker_detail::make_short_circuit_reducer(std::move(upstream), std::move(boxed),
                                                       std::move(context), runtime);
    }
    case CompiledBlockKind::Filter:
      return linker_detail::make_filter(std::move(upstream), std::move(block.as<CompiledFilter>()),
                                        std::move(context), runtime);
    case CompiledBlockKind::Transform:
      return linker_detail::make_transform(std::move(upstream),
                                           std::move(block.as<CompiledTransform>()),
                                           std::move(context), runtime);
    case CompiledBlockKind::Limit:
      return linker_detail::make_limit(std::move(upstream), block.as<CompiledLimit>(),
                                       std::move(context));
    case CompiledBlockKind::Distinct:
      return linker_detail::make_distinct(std::move(upstream),
                                          std::move(block.as<CompiledDistinct>()),
                                          std::move(context), runtime);
    case CompiledBlockKind::Unnest:
      return linker_detail::make_unnest(std::move(upstream), std::move(block.as<CompiledUnnest>()),
                                        std::move(context), runtime);
    case CompiledBlockKind::Reverse:
      return linker_detail::make_reverse(std::move(upstream), std::move(context));
    case CompiledBlockKind::Memoize:
      // The one operator that is given `partition`.
      return linker_detail::make_memoize(std::move(upstream),
                                         std::move(block.as<CompiledMemoize>()), std::move(context),
                                         partition, runtime);
    case CompiledBlockKind::Sort:
      // The sort needs at least one key: an empty key list panics while linking instead of
      // returning an error.
      return linker_detail::make_sort(std::move(upstream), std::move(block.as<CompiledSort>()),
                                      std::move(context), runtime);
    case CompiledBlockKind::WindowedSort:
      return linker_detail::make_windowed_sort(std::move(upstream),
                                               std::move(block.as<CompiledWindowedSort>()),
                                               std::move(context), runtime);
    case CompiledBlockKind::Grouping:
      return linker_detail::make_grouping(std::move(upstream),
                                          std::move(block.as<CompiledGrouping>()),
                                          std::move(context), runtime);
    case CompiledBlockKind::WindowedGrouping:
      return linker_detail::make_windowed_grouping(std::move(upstream),
                                                   std::move(block.as<CompiledWindowedGrouping>()),
                                                   std::move(context), runtime);
    case CompiledBlockKind::GroupedLimit:
      // The block's direction picks the operator: ascending passes rows on as they arrive,
      // descending holds them until the end.
      return linker_detail::make_grouped_limit(std::move(upstream),
                                               std::move(block.as<CompiledGroupedLimit>()),
                                               std::move(context), runtime);
    case CompiledBlockKind::Fill:
      return linker_detail::make_fill(std::move(upstream), std::move(block.as<CompiledFill>()),
                                      std::move(context));
    case CompiledBlockKind::WindowedFill:
      return linker_detail::make_windowed_fill(
          std::move(upstream), std::move(block.as<CompiledWindowedFill>()), std::move(context));
  }
  // Reached only when the kind matches no case above. A new kind needs its own case, or linking it
  // ends here.
  panic("unknown compiled block kind");
}

class SingleEmptyRow final : public value::RowStream {
 public:
  Result<StreamStep> run_step(value::RowSink& sink) override {
    if (done_) return StreamStep::Finished;
    // Set before the push, so that a sink that fails or answers Stop is not given the row again by
    // a later step.
    done_ = true;
    // An empty span is a row with no columns, which still counts as one row downstream.
    value::RowAnswer a = OSKEL_TRY(sink.push_row({}));
    // Continue even though no row is left: the next step reports Finished.
    return a == value::RowAnswer::Stop ? StreamStep::Stop : StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    // One step is enough, as there is at most one row. The step's answer is dropped, because Stop
    // and Continue both end the run here; an error is passed on.
    OSKEL_TRY(run_step(sink));
    return {};
  }

 private:
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<value::RowStream>> link_block_chain(
    std::unique_ptr<value::RowStream> source, std::vector<CompiledBlock> blocks,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime,
    const std::optional<std::string>& partition) {
  // Every block is linked before the chain is handed out, so a block that cannot be linked
  // fails the whole chain before the source gives up a row.
  Stream stream = std::move(source);
  // With blocks [Filter, Limit] the result is limit(filter(source)); with no blocks the source
  // itself is returned.
  for (CompiledBlock& b : blocks) {
    stream = OSKEL_TRY(link_block(std::move(stream), std::move(b), task, runtime, partition));
  }
  return stream;
}

Result<std::unique_ptr<value::RowStream>> link_select_source(
    std::unique_ptr<value::RowStream> source, std::deque<Block> blocks,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime,
    const std::optional<std::string>& partition) {
  // The whole list is compiled before any operator is built, so a block that does not compile
  // leaves nothing linked.
  std::vector<CompiledBlock> compiled = OSKEL_TRY(compile_blocks(std::move(blocks)));
  return link_block_chain(std::move(source), std::move(compiled), task, runtime, partition);
}

std::unique_ptr<value::RowStream> single_empty_row_source() {
  // A new stream per call, since a used one never yields its row again.
  return std::make_unique<SingleEmptyRow>();
}

}  // namespace oskel::queries
