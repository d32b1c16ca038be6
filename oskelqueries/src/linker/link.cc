#include "oskel/queries/linker/link.h"

#include <string>
#include <utility>

#include "operators.h"
#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/linker/reductions.h"
#include "oskel/runtime/task_context.h"

namespace oskel::queries {

namespace {

using linker_detail::Stream;
using value::StreamStep;

Error unsupported(std::string_view what) { return ExecutionError::unsupported(what).to_error(); }

bool is_single_first(const std::vector<CompiledReduction>& reductions) {
  return reductions.size() == 1 &&
         reductions[0].operation ==
             ReductionOperation::short_circuiting(ShortCircuitingOperation::First) &&
         reductions[0].arguments.size() == 1;
}

Result<Stream> link_block(Stream upstream, CompiledBlock block, const runtime::TaskDescriptor& task,
                          const QueryRuntime& runtime,
                          const std::optional<std::string>& partition) {
  switch (block.kind()) {
    case CompiledBlockKind::Reducer: {
      auto reductions =
          OSKEL_TRY(build_reductions(std::move(block.as<CompiledReducer>().reductions)));
      return linker_detail::make_reducer(std::move(upstream), std::move(reductions),
                                         runtime::TaskExecutionContext(runtime.context, task),
                                         runtime);
    }
    case CompiledBlockKind::ShortCircuitingReducer: {
      auto& reductions = block.as<CompiledShortCircuitingReducer>().reductions;
      if (is_single_first(reductions)) {
        return linker_detail::make_first(std::move(upstream), std::move(reductions[0].arguments[0]),
                                         runtime::TaskExecutionContext(runtime.context, task),
                                         runtime);
      }
      auto boxed = OSKEL_TRY(build_reductions(std::move(reductions)));
      return linker_detail::make_short_circuit_reducer(
          std::move(upstream), std::move(boxed),
          runtime::TaskExecutionContext(runtime.context, task), runtime);
    }
    case CompiledBlockKind::Filter:
      return linker_detail::make_filter(std::move(upstream), std::move(block.as<CompiledFilter>()),
                                        runtime);
    case CompiledBlockKind::Transform:
      return linker_detail::make_transform(std::move(upstream),
                                           std::move(block.as<CompiledTransform>()), runtime);
    case CompiledBlockKind::Limit:
      return linker_detail::make_limit(std::move(upstream), block.as<CompiledLimit>());
    case CompiledBlockKind::Memoize:
      return linker_detail::make_memoize(
          std::move(upstream), std::move(block.as<CompiledMemoize>()), partition, runtime);
    default:
      return fail(
          unsupported("the " + std::string(compiled_block_kind_name(block.kind())) + " block"));
  }
}

class SingleEmptyRow final : public value::RowStream {
 public:
  Result<StreamStep> step(value::RowSink& sink) override {
    if (done_) return StreamStep::Finished;
    done_ = true;
    value::RowAnswer a = OSKEL_TRY(sink.take_values({}));
    return a == value::RowAnswer::Stop ? StreamStep::Stop : StreamStep::Continue;
  }
  Result<void> run(value::RowSink& sink) override {
    OSKEL_TRY(step(sink));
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
  for (CompiledBlock& b : blocks) {
    stream = OSKEL_TRY(link_block(std::move(stream), std::move(b), task, runtime, partition));
  }
  return stream;
}

Result<std::unique_ptr<value::RowStream>> link_select_source(
    std::unique_ptr<value::RowStream> source, std::deque<Block> blocks,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime,
    const std::optional<std::string>& partition) {
  std::vector<CompiledBlock> compiled = OSKEL_TRY(compile_blocks(std::move(blocks)));
  return link_block_chain(std::move(source), std::move(compiled), task, runtime, partition);
}

std::unique_ptr<value::RowStream> single_empty_row_source() {
  return std::make_unique<SingleEmptyRow>();
}

}  // namespace oskel::queries
