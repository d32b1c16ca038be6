// Interim: see interim_sources.h. Replaced by the in-memory select conversion of the system
// tables.

#include "oskel/queries/exec/interim_sources.h"

#include <utility>
#include <vector>

#include "oskel/queries/exec/execution_error.h"
#include "oskel/queries/linker/link.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/expr/query_environment.h"
#include "oskel/value/json/predicate.h"

namespace oskel::queries {

namespace {

using value::Value;

// Each end of the range is tested on its own: start Excluded 5 with end Included 8 lets 6, 7 and 8
// through.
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

// The rows of an in-memory table through the read's bounds, condition and projection.
class InMemoryRecordStream final : public value::RowStream {
 public:
  // Takes only the bounds and the direction from the read; its condition and projection arrive
  // already compiled.
  InMemoryRecordStream(std::vector<InMemoryRow> rows, const ReadInput& read,
                       expr::RecordColumnState layout,
                       std::optional<expr::CompiledExpression> condition,
                       std::vector<expr::CompiledExpression> projection,
                       runtime::RuntimeExecutionContext task, std::optional<std::uint64_t> clock)
      : rows_(std::move(rows)),
        bounds_(read.bounds),
        backwards_(read.scan_direction == ScanDirection::Backwards),
        layout_(std::move(layout)),
        condition_(std::move(condition)),
        projection_(std::move(projection)),
        task_(std::move(task)),
        clock_(clock) {
    // The layout must be final by now, as its next_column fixes how many input slots the compiled
    // programs can read.
    input_.resize(layout_.next_column);
  }

  // Emits at most one row per call and skips rejected rows on the way. Finished is reported once
  // every row has been visited.
  Result<value::StreamStep> step(value::RowSink& sink) override {
    while (next_ < rows_.size()) {
      // Checked for each row, rejected ones included, so a cancelled task stops even when nothing
      // matches.
      if (auto canceled = task_->check_canceled()) return fail(std::move(*canceled));
      // next_ counts visited rows in either direction. With three rows, a backwards scan maps 0,
      // 1, 2 to the positions 2, 1, 0.
      const InMemoryRow& row = rows_[backwards_ ? rows_.size() - 1 - next_ : next_];
      // Advanced before the tests below, because their continue would otherwise return to the same
      // row forever.
      ++next_;
      if (!inside(bounds_, row.id)) continue;
      // The slot borrows the document from rows_, which the stream owns. Both slots are
      // overwritten for each row, and only if a compiled program asked for that column.
      if (layout_.this_col) input_[*layout_.this_col] = row.row.view();
      if (layout_.id_col) input_[*layout_.id_col] = value::predicate_id_value(row.id);
      // Rows outside the bounds never get here, so the condition is evaluated only for ids within
      // them.
      if (condition_ && !is_true(condition_->evaluate(clock_, input_))) continue;
      out_.clear();
      for (const auto& p : projection_) out_.push_back(p.evaluate(clock_, input_));
      const value::RowAnswer answer = OSKEL_TRY(sink.take_values(out_));
      return answer == value::RowAnswer::Stop ? value::StreamStep::Stop
                                              : value::StreamStep::Continue;
    }
    return value::StreamStep::Finished;
  }

  // Ends on Stop as well as on Finished, so the caller cannot tell from the result which one it
  // was.
  Result<void> run(value::RowSink& sink) override {
    while (true) {
      if (OSKEL_TRY(step(sink)) != value::StreamStep::Continue) return {};
    }
  }

 private:
  // Owned for the life of the stream, as the views placed in input_ point into these rows.
  std::vector<InMemoryRow> rows_;
  IdBounds bounds_;
  bool backwards_;
  expr::RecordColumnState layout_;
  std::optional<expr::CompiledExpression> condition_;
  std::vector<expr::CompiledExpression> projection_;
  std::vector<Value> input_;
  std::vector<Value> out_;
  runtime::RuntimeExecutionContext task_;
  std::optional<std::uint64_t> clock_;
  std::size_t next_ = 0;
};

}  // namespace

// Compiles the read, takes the table's rows, and places the blocks on top through
// link_select_source.
Result<std::unique_ptr<value::RowStream>> interim_in_memory_read(
    InMemorySelect& select, ReadInput read, std::deque<Block> blocks,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime) {
  if (!read.directives.empty()) {
    return fail(ExecutionError::unsupported("a read with directives").to_error());
  }
  // Everything that can fail is settled before the source gives up its rows.
  expr::RecordColumnState layout;
  // Stays empty when the read has no condition, and the stream then accepts every row within the
  // bounds.
  std::optional<expr::CompiledExpression> condition;
  if (read.condition) {
    condition = OSKEL_TRY(expr::compile_record_condition(std::move(*read.condition),
                                                         expr::EvalRequirements::value(), layout));
  }
  // Uses the same layout as the condition, so both programs read from one shared input row. The
  // layout can be moved into the stream only after both have been compiled.
  std::vector<expr::CompiledExpression> projection = OSKEL_TRY(expr::compile_record_projection(
      std::move(read.projection), expr::EvalRequirements::value(), layout));
  std::vector<InMemoryRow> rows = select.convert();
  // The read is passed on after its condition and projection were moved out; that works because
  // the constructor touches only its bounds and scan direction.
  auto source = std::make_unique<InMemoryRecordStream>(
      std::move(rows), read, std::move(layout), std::move(condition), std::move(projection),
      runtime.context, runtime.now);
  // Blocks are compiled in this call, after the rows were taken, so an unsupported block is
  // reported only at this point.
  return link_select_source(std::move(source), std::move(blocks), task, runtime);
}

}  // namespace oskel::queries
