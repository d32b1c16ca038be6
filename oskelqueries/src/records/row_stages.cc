/*
 * Evaluates a row's sort keys in order, pairing each value with its direction.
 */
#include "oskel/queries/records/row_stages.h"

namespace oskel::queries {

std::vector<EvaluatedSortKey> evaluate_sort_keys(std::span<const CompiledSortKey> keys,
                                                 const RecordTask& task,
                                                 std::span<const Value> row) {
  std::vector<EvaluatedSortKey> out;
  out.reserve(keys.size());
  for (const CompiledSortKey& k : keys) {
    Value v = evaluate_record_column(k.expression, task, row);
    // The value may point into the row, so a present one is made owned to outlast it.
    out.push_back(EvaluatedSortKey{v.is_present() ? v.to_owned() : Value::absent(), k.direction});
  }
  return out;
}

}  // namespace oskel::queries
