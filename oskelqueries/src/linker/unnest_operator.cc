// Unnest: every row whose element expression yields an array with elements becomes one row per
// element, in array order: the incoming row's values (as views) followed by the element. Any
// other result (absent, null, a boolean, a number, a text, an object, an empty array) yields no
// row and is no error. The task is checked once per incoming row. One step keeps pulling until
// a row expanded or the upstream finished.

#include <utility>

#include "operators.h"

namespace oskel::queries::linker_detail {

using value::RowAnswer;
using value::Value;

Result<RowAnswer> UnnestStage::expand(std::span<const Value> row) {
  Value elements = expression->evaluate(now, row);
  if (!elements.is_array() || elements.as_elements().empty()) return RowAnswer::Continue;
  emitted = true;
  struct Clear {
    std::vector<Value>& v;
    ~Clear() { v.clear(); }
  } clear{output};
  for (const Value& v : row) output.push_back(v.view());
  output.push_back(Value::absent());
  const bool owned = elements.kind() == value::Kind::Array;
  std::span<const Value> view = elements.as_elements();
  for (std::size_t i = 0; i < view.size(); ++i) {
    // An owned array gives its elements up; a view lends them.
    output.back() = owned ? std::move(elements.owned_elements()[i]) : view[i].view();
    if (OSKEL_TRY(down->push_row(output)) == RowAnswer::Stop) return RowAnswer::Stop;
  }
  return RowAnswer::Continue;
}

Result<RowAnswer> UnnestStage::push_row(std::span<const Value> row) {
  OSKEL_TRY(task->check_budget());
  return expand(row);
}

Result<RowAnswer> UnnestStage::push_encoded_row(value::EncodedRow&& row) {
  return value::dataframe_row_stage(reader, row.bytes(), *task,
                                    [this](std::span<const Value> r) { return expand(r); });
}

namespace {

class UnnestOperator final : public PullingOperator<UnnestStage> {
 public:
  UnnestOperator(Stream upstream, expr::CompiledExpression elements,
                 runtime::TaskExecutionContext task, std::optional<uint64_t> now)
      : PullingOperator(std::move(upstream), std::move(task), UnnestStage()),
        elements_(std::move(elements)) {
    stage_.expression = &elements_;
    stage_.now = now;
  }

 private:
  expr::CompiledExpression elements_;
};

}  // namespace

Stream make_unnest(Stream upstream, CompiledUnnest block, runtime::TaskExecutionContext task,
                   const QueryRuntime& runtime) {
  return std::make_unique<UnnestOperator>(std::move(upstream), std::move(block.elements),
                                          std::move(task), runtime.now);
}

}  // namespace oskel::queries::linker_detail
