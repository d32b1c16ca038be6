// INTERIM, to be deleted when the operator linker lands (it defines `link_select_source` in
// src/linker/): the filter, transform, limit and count-only reduction blocks over any source
// stream, which is what the query engine could run before, so that queries keep running end to
// end through the dataflow meanwhile. Any other block is refused with an error value.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/linker/link.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/value/decimal.h"

namespace oskel::queries {

namespace {

using value::Value;

Error unsupported(std::string_view what) { return ExecutionError::unsupported(what).to_error(); }

// A filter keeps a row only for boolean true; null, absent and other types count as false.
bool is_true(const Value& v) { return v.is_bool() && v.as_bool(); }

struct FilterStage {
  expr::CompiledExpression condition;
};
struct TransformStage {
  std::vector<expr::CompiledExpression> columns;
};
// The passed counter lives in the stage, so the limit holds across steps and not per step.
struct LimitStage {
  std::uint64_t limit = 0;
  std::uint64_t passed = 0;
};
// Swallows the rows it receives and produces a single row of counts, one per argument, once its
// input has ended. The flushed flag ensures that this happens once.
struct CountStage {
  std::vector<expr::CompiledExpression> arguments;
  std::vector<std::uint64_t> counts;
  bool flushed = false;
};
using Stage = std::variant<FilterStage, TransformStage, LimitStage, CountStage>;

Result<std::vector<expr::CompiledExpression>> compile_list(std::vector<Expression> list) {
  std::vector<expr::CompiledExpression> out;
  out.reserve(list.size());
  for (Expression& e : list) out.push_back(OSKEL_TRY(expr::link_and_compile_block_expression(std::move(e))));
  return out;
}

// Takes expressions out of the block by move, so the block is spent afterwards. Kinds outside the
// four cases become an unsupported error, not a panic.
Result<Stage> compile_stage(Block block) {
  switch (block.kind()) {
    case BlockKind::Filter:
      return Stage(FilterStage{OSKEL_TRY(
          expr::link_and_compile_block_expression(std::move(block.as<FilterBlock>().condition)))});
    case BlockKind::Transform:
      return Stage(TransformStage{OSKEL_TRY(compile_list(std::move(block.as<TransformBlock>().columns)))});
    case BlockKind::Limit:
      return Stage(LimitStage{block.as<LimitBlock>().limit, 0});
    case BlockKind::Reducer: {
      CountStage stage;
      for (Reduction& r : block.as<ReducerBlock>().reductions) {
        // A count must have exactly one argument, because the stage pairs counts[k] with
        // arguments[k].
        if (r.operation.kind() != ReductionOperation::Kind::Count || r.arguments.size() != 1) {
          return fail(unsupported("a reduction other than count"));
        }
        stage.arguments.push_back(OSKEL_TRY(expr::link_and_compile_block_expression(std::move(r.arguments[0]))));
      }
      stage.counts.assign(stage.arguments.size(), 0);
      return Stage(std::move(stage));
    }
    default:
      return fail(unsupported("the " + std::string(block_kind_name(block.kind())) + " block"));
  }
}

// Acts as the stream for the caller and, privately, as the sink of its own source. The source
// pushes rows into take_values, which runs them through the stages and on to the caller's sink.
// When the source ends, the count stages are flushed in order.
class StagedStream final : public value::RowStream, private value::RowSink {
 public:
  StagedStream(std::unique_ptr<value::RowStream> source, std::vector<Stage> stages,
               std::optional<std::uint64_t> clock)
      : source_(std::move(source)), stages_(std::move(stages)), buffers_(stages_.size() + 1),
        clock_(clock) {}

  Result<value::StreamStep> step(value::RowSink& sink) override {
    // The caller may pass a different sink each time, so the pointer is renewed on every step and
    // used only by pushes made during it.
    sink_ = &sink;
    while (true) {
      if (!source_done_) {
        answer_ = value::RowAnswer::Continue;
        emitted_ = false;
        const value::StreamStep s = OSKEL_TRY(source_->step(*this));
        // A reached limit ends the source phase just as its own end does, but counts still have to
        // be flushed: a limit of 2 before a count reads no further and then reports 2.
        if (s == value::StreamStep::Finished || s == value::StreamStep::Stop || limit_reached_) {
          source_done_ = true;
        }
        if (emitted_) {
          if (answer_ == value::RowAnswer::Stop) {
            source_done_ = true;
            // Nothing is lost by skipping the flush. A count stage never lets source rows through,
            // so a row that reached the sink proves there is none in the chain.
            flushed_all_ = true;
            return value::StreamStep::Stop;
          }
          return value::StreamStep::Continue;
        }
        // The source's step produced nothing for the sink, for example because a filter rejected
        // the row, so it is asked again. Continue is therefore returned only after a row was
        // emitted.
        continue;
      }
      if (flushed_all_) return value::StreamStep::Finished;
      // Picks the earliest count not yet flushed. The order matters, because its result row may
      // feed a later count, which must not be flushed before receiving it.
      auto pending = std::find_if(stages_.begin(), stages_.end(), [](const Stage& s) {
        const auto* count = std::get_if<CountStage>(&s);
        return count != nullptr && !count->flushed;
      });
      if (pending == stages_.end()) {
        flushed_all_ = true;
        return value::StreamStep::Finished;
      }
      const std::size_t index = static_cast<std::size_t>(pending - stages_.begin());
      auto& count = std::get<CountStage>(*pending);
      // Marked before the push, so the next search moves past this stage even if a later one
      // swallows the row.
      count.flushed = true;
      for (auto& b : buffers_) b.clear();
      for (std::uint64_t n : count.counts) {
        // The result goes where this stage's output belongs, and push resumes with the stage after
        // it. With no input rows the counts are still emitted, as zeros.
        buffers_[index + 1].push_back(Value::decimal(value::Decimal::from_u64(n)));
      }
      emitted_ = false;
      OSKEL_TRY(push(index + 1));
      if (emitted_) {
        if (answer_ == value::RowAnswer::Stop) {
          flushed_all_ = true;
          return value::StreamStep::Stop;
        }
        return value::StreamStep::Continue;
      }
    }
  }

  Result<void> run(value::RowSink& sink) override {
    while (true) {
      if (OSKEL_TRY(step(sink)) != value::StreamStep::Continue) return {};
    }
  }

  RowStream* inner() override { return source_.get(); }

 private:
  Result<value::RowAnswer> take_values(std::span<const Value> row) override {
    // All buffers are emptied before each row because the stages append to them; leftovers would
    // widen the next row.
    for (auto& b : buffers_) b.clear();
    // Only views are stored, so the values are borrowed from the source's row and are meant for
    // use during this call.
    for (const Value& v : row) buffers_[0].push_back(v.view());
    OSKEL_TRY(push(0));
    // Tells the source to stop once a limit is full, even though the caller's sink did not ask for
    // it.
    if (limit_reached_) return value::RowAnswer::Stop;
    return answer_;
  }
  Result<value::RowAnswer> take_frame(value::DataFrameRow) override {
    return fail(unsupported("a data-frame row source"));
  }

  // Runs buffers_[from] through the stages from `from` on and hands what passes to the sink.
  Result<void> push(std::size_t from) {
    // Index of the buffer holding the current row. Filter and limit leave the row where it is;
    // only a transform moves it. For filter, transform, limit the row starts in buffer 0, the
    // transform writes buffer 2, and both the limit and the sink read buffer 2.
    std::size_t at = from;
    for (std::size_t i = from; i < stages_.size(); ++i) {
      std::vector<Value>& in = buffers_[at];
      bool kept = std::visit(
          [&](auto& stage) -> bool {
            using T = std::decay_t<decltype(stage)>;
            if constexpr (std::is_same_v<T, FilterStage>) {
              return is_true(stage.condition.evaluate(clock_, in));
            } else if constexpr (std::is_same_v<T, TransformStage>) {
              // The current row is at index i or lower, so the output buffer is never the one
              // being read.
              std::vector<Value>& out = buffers_[i + 1];
              for (const auto& c : stage.columns) out.push_back(c.evaluate(clock_, in));
              at = i + 1;
              return true;
            } else if constexpr (std::is_same_v<T, LimitStage>) {
              // A full limit is noticed on the next row to arrive: with a limit of 2, the third
              // row is dropped and sets limit_reached_. A limit of 0 trips on the first row.
              if (stage.passed >= stage.limit) {
                limit_reached_ = true;
                return false;
              }
              ++stage.passed;
              return true;
            } else {
              for (std::size_t k = 0; k < stage.arguments.size(); ++k) {
                // Each argument is counted on its own, so counts in one row can differ when some
                // values are not present.
                if (stage.arguments[k].evaluate(clock_, in).is_present()) ++stage.counts[k];
              }
              return false;
            }
          },
          stages_[i]);
      // A row dropped by a filter or limit, or absorbed by a count, is not an error; emitted_
      // simply stays as it was.
      if (!kept) return {};
    }
    emitted_ = true;
    answer_ = OSKEL_TRY(sink_->take_values(buffers_[at]));
    return {};
  }

  std::unique_ptr<value::RowStream> source_;
  std::vector<Stage> stages_;
  // One more than there are stages, since stage i writes its output to buffer i + 1. It is sized
  // from stages_, which must stay declared before it.
  std::vector<std::vector<Value>> buffers_;
  std::optional<std::uint64_t> clock_;
  value::RowSink* sink_ = nullptr;
  value::RowAnswer answer_ = value::RowAnswer::Continue;
  bool emitted_ = false;
  bool source_done_ = false;
  bool flushed_all_ = false;
  bool limit_reached_ = false;
};

}  // namespace

Result<std::unique_ptr<value::RowStream>> link_select_source(
    std::unique_ptr<value::RowStream> source, std::deque<Block> blocks,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime) {
  (void)task;
  // Without blocks the source is returned as it is, with no extra stream around it.
  if (blocks.empty()) return source;
  std::vector<Stage> stages;
  stages.reserve(blocks.size());
  // Stages are compiled in block order, and the first block that fails ends the linking with its
  // error.
  for (Block& b : blocks) stages.push_back(OSKEL_TRY(compile_stage(std::move(b))));
  return std::unique_ptr<value::RowStream>(
      std::make_unique<StagedStream>(std::move(source), std::move(stages), runtime.now));
}

}  // namespace oskel::queries
