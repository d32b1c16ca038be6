// Distinct: hands on the first row of every key and drops the rows whose key was already seen.
// The key is the run of the key expressions' values over the row (absent values included, so an
// absent key and a null key are two keys); the row handed on is the whole incoming row. Like the
// filter, one step keeps pulling while rows are dropped, so a step that answers not finished has
// delivered a row.

#include <utility>

#include "operators.h"
#include "oskel/value/functions/key_tuple_set.h"

namespace oskel::queries::linker_detail {

using value::RowAnswer;
using value::Value;

namespace {

struct DistinctStage final : value::RowSink {
  Result<RowAnswer> push_row(std::span<const Value> row) override {
    OSKEL_TRY(task->check_budget());
    return pass(row);
  }
  Result<RowAnswer> push_encoded_row(value::EncodedRow&& row) override {
    return value::dataframe_row_stage(reader, row.bytes(), *task,
                                      [this](std::span<const Value> r) { return pass(r); });
  }
  Result<RowAnswer> pass(std::span<const Value> row) {
    bool seen_before = false;
    {
      struct Clear {
        std::vector<Value>& v;
        ~Clear() { v.clear(); }
      } clear{scratch};
      for (const auto& k : keys) scratch.push_back(k.evaluate(now, row));
      seen_before = seen.insert_if_absent(scratch);
    }
    if (seen_before) return RowAnswer::Continue;
    emitted = true;
    return down->push_row(row);
  }

  std::vector<expr::CompiledExpression> keys;
  std::vector<Value> scratch;
  value::KeyTupleSet seen;
  std::optional<uint64_t> now;
  runtime::TaskExecutionContext* task = nullptr;
  value::DataFrameRowReader reader;
  bool emitted = false;
  value::RowSink* down = nullptr;
};

class DistinctOperator final : public PullingOperator<DistinctStage> {
 public:
  DistinctOperator(Stream upstream, std::vector<expr::CompiledExpression> keys,
                   runtime::TaskExecutionContext task, std::optional<uint64_t> now)
      : PullingOperator(std::move(upstream), std::move(task), DistinctStage()) {
    stage_.keys = std::move(keys);
    stage_.now = now;
  }
};

}  // namespace

Stream make_distinct(Stream upstream, CompiledDistinct block, runtime::TaskExecutionContext task,
                     const QueryRuntime& runtime) {
  return std::make_unique<DistinctOperator>(std::move(upstream), std::move(block.on),
                                            std::move(task), runtime.now);
}

}  // namespace oskel::queries::linker_detail
