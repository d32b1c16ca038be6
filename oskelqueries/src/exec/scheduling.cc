#include "oskel/queries/exec/scheduling.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/json/predicate.h"
#include "oskel/value/value/decimal.h"

namespace oskel::queries {

namespace {

using value::Value;

Error unsupported(std::string_view what) { return ExecutionError::unsupported(what).to_error(); }

bool inside(const IdBounds& bounds, u128 id) {
  switch (bounds.start.kind) {
    case IdBound::Kind::Unbounded: break;
    case IdBound::Kind::Included: if (id < bounds.start.id) return false; break;
    case IdBound::Kind::Excluded: if (id <= bounds.start.id) return false; break;
  }
  switch (bounds.end.kind) {
    case IdBound::Kind::Unbounded: break;
    case IdBound::Kind::Included: if (id > bounds.end.id) return false; break;
    case IdBound::Kind::Excluded: if (id >= bounds.end.id) return false; break;
  }
  return true;
}

bool is_true(const Value& v) { return v.is_bool() && v.as_bool(); }

// One block of the root, compiled.
struct FilterStage {
  expr::CompiledExpression condition;
};
struct TransformStage {
  std::vector<expr::CompiledExpression> columns;
};
struct LimitStage {
  std::uint64_t limit = 0;
  std::uint64_t passed = 0;
};
// A reduction whose every operation is a count of the rows where its argument has a value.
struct CountStage {
  std::vector<expr::CompiledExpression> arguments;
  std::vector<std::uint64_t> counts;
  bool flushed = false;
};
using Stage = std::variant<FilterStage, TransformStage, LimitStage, CountStage>;

Result<std::vector<expr::CompiledExpression>> compile_block_expressions(std::vector<Expression> list) {
  std::vector<expr::CompiledExpression> out;
  out.reserve(list.size());
  for (Expression& e : list) out.push_back(OSKEL_TRY(expr::link_and_compile_block_expression(std::move(e))));
  return out;
}

Result<Stage> compile_stage(Block block) {
  switch (block.kind()) {
    case BlockKind::Filter:
      return Stage(FilterStage{OSKEL_TRY(
          expr::link_and_compile_block_expression(std::move(block.as<FilterBlock>().condition)))});
    case BlockKind::Transform:
      return Stage(TransformStage{OSKEL_TRY(compile_block_expressions(std::move(block.as<TransformBlock>().columns)))});
    case BlockKind::Limit:
      return Stage(LimitStage{block.as<LimitBlock>().limit, 0});
    case BlockKind::Reducer: {
      CountStage stage;
      for (Reduction& r : block.as<ReducerBlock>().reductions) {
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

// The root of a query that reads one in-memory source: each row runs through the read's
// condition and projection, then through the stages in order, on the pulling thread.
class InMemoryReadStream final : public value::RowStream {
 public:
  InMemoryReadStream(std::vector<InMemoryRow> rows, ReadInput read, expr::RecordColumnState layout,
                     std::optional<expr::CompiledExpression> condition,
                     std::vector<expr::CompiledExpression> projection, std::vector<Stage> stages,
                     runtime::RuntimeExecutionContext task, std::optional<std::uint64_t> clock)
      : rows_(std::move(rows)),
        bounds_(read.bounds),
        backwards_(read.scan_direction == ScanDirection::Backwards),
        layout_(std::move(layout)),
        condition_(std::move(condition)),
        projection_(std::move(projection)),
        stages_(std::move(stages)),
        buffers_(stages_.size() + 1),
        task_(std::move(task)),
        clock_(clock) {
    input_.resize(layout_.next_column);
  }

  Result<value::StreamStep> step(value::RowSink& sink) override {
    while (true) {
      if (auto canceled = task_->check_canceled()) return fail(std::move(*canceled));
      for (auto& b : buffers_) b.clear();
      std::optional<size_t> at_end;  // the buffer of a row that passed every stage
      if (!input_done_) {
        if (next_ >= rows_.size()) {
          input_done_ = true;
          continue;
        }
        const InMemoryRow& row = rows_[backwards_ ? rows_.size() - 1 - next_ : next_];
        ++next_;
        if (!inside(bounds_, row.id)) continue;
        if (!read_row(row)) continue;
        at_end = run_stages(0);
      } else {
        // The input is over: each count stage in order gives its one row to the stages after it.
        auto pending = std::find_if(stages_.begin(), stages_.end(), [](const Stage& s) {
          const auto* count = std::get_if<CountStage>(&s);
          return count != nullptr && !count->flushed;
        });
        if (pending == stages_.end()) return value::StreamStep::Finished;
        const size_t index = static_cast<size_t>(pending - stages_.begin());
        auto& count = std::get<CountStage>(*pending);
        count.flushed = true;
        for (std::uint64_t n : count.counts) buffers_[index + 1].push_back(Value::decimal(value::Decimal::from_u64(n)));
        at_end = run_stages(index + 1);
      }
      if (!at_end) continue;
      value::RowAnswer answer = OSKEL_TRY(sink.take_values(buffers_[*at_end]));
      return answer == value::RowAnswer::Stop ? value::StreamStep::Stop : value::StreamStep::Continue;
    }
  }

  Result<void> run(value::RowSink& sink) override {
    while (true) {
      value::StreamStep s = OSKEL_TRY(step(sink));
      if (s != value::StreamStep::Continue) return {};
    }
  }

 private:
  // Condition and projection of one record into buffer 0; false when the condition drops it.
  bool read_row(const InMemoryRow& row) {
    if (layout_.this_col) input_[*layout_.this_col] = row.row.view();
    if (layout_.id_col) input_[*layout_.id_col] = value::predicate_id_value(row.id);
    if (condition_ && !is_true(condition_->evaluate(clock_, input_))) return false;
    for (const auto& p : projection_) buffers_[0].push_back(p.evaluate(clock_, input_));
    return true;
  }

  // Runs the row in buffers_[from] through the stages from `from` on; the index of the buffer
  // that holds it at the end, or none when a stage kept or dropped it.
  std::optional<size_t> run_stages(size_t from) {
    size_t at = from;
    for (size_t i = from; i < stages_.size(); ++i) {
      std::vector<Value>& in = buffers_[at];
      bool kept = std::visit(
          [&](auto& stage) -> bool {
            using T = std::decay_t<decltype(stage)>;
            if constexpr (std::is_same_v<T, FilterStage>) {
              return is_true(stage.condition.evaluate(clock_, in));
            } else if constexpr (std::is_same_v<T, TransformStage>) {
              std::vector<Value>& out = buffers_[i + 1];
              for (const auto& c : stage.columns) out.push_back(c.evaluate(clock_, in));
              at = i + 1;
              return true;
            } else if constexpr (std::is_same_v<T, LimitStage>) {
              if (stage.passed >= stage.limit) {
                // Nothing before the limit can reach the output again.
                input_done_ = true;
                return false;
              }
              ++stage.passed;
              return true;
            } else {
              for (size_t k = 0; k < stage.arguments.size(); ++k) {
                if (stage.arguments[k].evaluate(clock_, in).is_present()) ++stage.counts[k];
              }
              return false;
            }
          },
          stages_[i]);
      if (!kept) return std::nullopt;
    }
    return at;
  }

  std::vector<InMemoryRow> rows_;
  IdBounds bounds_;
  bool backwards_;
  expr::RecordColumnState layout_;
  std::optional<expr::CompiledExpression> condition_;
  std::vector<expr::CompiledExpression> projection_;
  std::vector<Stage> stages_;
  // Buffer 0 holds the projected row; buffer i + 1 what stage i produced.
  std::vector<std::vector<Value>> buffers_;
  std::vector<Value> input_;
  runtime::RuntimeExecutionContext task_;
  std::optional<std::uint64_t> clock_;
  size_t next_ = 0;
  bool input_done_ = false;
};

// A query without a source reads one empty row.
Result<std::unique_ptr<value::RowStream>> link_no_source(std::deque<Block> blocks,
                                                         const QueryContext& context) {
  std::vector<Stage> stages;
  stages.reserve(blocks.size());
  for (Block& b : blocks) stages.push_back(OSKEL_TRY(compile_stage(std::move(b))));
  std::vector<InMemoryRow> one(1);
  return std::unique_ptr<value::RowStream>(std::make_unique<InMemoryReadStream>(
      std::move(one), ReadInput{}, expr::RecordColumnState(), std::nullopt,
      std::vector<expr::CompiledExpression>(), std::move(stages), context.task, context.clock()));
}

Result<std::unique_ptr<value::RowStream>> link_read(ReadInput read, std::deque<Block> blocks,
                                                    const QueryContext& context) {
  if (!read.directives.empty()) return fail(unsupported("a read with directives"));
  if (read.condition_source || read.projection_source) {
    return fail(unsupported("a read of chosen columns"));
  }
  // Everything that can fail is settled before the source gives up its rows.
  expr::RecordColumnState layout;
  std::optional<expr::CompiledExpression> condition;
  if (read.condition) {
    condition = OSKEL_TRY(expr::compile_record_condition(std::move(*read.condition),
                                                         expr::EvalRequirements::value(), layout));
  }
  std::vector<expr::CompiledExpression> projection = OSKEL_TRY(expr::compile_record_projection(
      std::move(read.projection), expr::EvalRequirements::value(), layout));
  std::vector<Stage> stages;
  stages.reserve(blocks.size());
  for (Block& b : blocks) stages.push_back(OSKEL_TRY(compile_stage(std::move(b))));

  runtime::Namespace& ns = *context.ns;
  const runtime::ObjectId id = OSKEL_TRY(ns.resolve_name(read.source));
  std::unique_ptr<runtime::SelectConversion> select = OSKEL_TRY(ns.take_by_id<runtime::SelectCapability>(id));
  auto* in_memory = dynamic_cast<InMemorySelect*>(select.get());
  if (in_memory == nullptr) return fail(ExecutionError::not_a_row_source(read.source).to_error());
  std::vector<InMemoryRow> rows = in_memory->convert();
  return std::unique_ptr<value::RowStream>(std::make_unique<InMemoryReadStream>(
      std::move(rows), std::move(read), std::move(layout), std::move(condition),
      std::move(projection), std::move(stages), context.task, context.clock()));
}

}  // namespace

Result<ScheduledExecution> schedule_execution(Dataflow dataflow, const QueryContext& context) {
  if (!dataflow.vertexes.empty()) return fail(unsupported("a dataflow of several vertexes"));
  if (std::holds_alternative<NoSourceInput>(dataflow.root.input)) {
    std::unique_ptr<value::RowStream> root = OSKEL_TRY(link_no_source(std::move(dataflow.root.blocks), context));
    return ScheduledExecution(std::move(root), context.task);
  }
  auto* read = std::get_if<ReadInput>(&dataflow.root.input);
  if (read == nullptr) {
    static constexpr std::string_view kInputs[] = {"a read", "a delete", "a stored procedure",
                                                   "a query without a source", "a nested plan"};
    return fail(unsupported(kInputs[dataflow.root.input.index()]));
  }
  std::unique_ptr<value::RowStream> root =
      OSKEL_TRY(link_read(std::move(*read), std::move(dataflow.root.blocks), context));
  return ScheduledExecution(std::move(root), context.task);
}

}  // namespace oskel::queries
