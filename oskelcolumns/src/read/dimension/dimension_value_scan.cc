/*
 * Delivers the distinct values of one logical column over the selected rows. The accessor is first
 * turned into a column selector, then the restriction is computed, and only if it selects rows is
 * the column resolved and scanned. A column with a dictionary answers from that; otherwise its
 * runs are read and repeated values filtered out.
 */
#include "oskel/columns/read/dimension/dimension_value_scan.h"

#include <utility>

#include "oskel/columns/read/chunk/run_cursor.h"
#include "oskel/std/panic.h"
#include "oskel/value/functions/key_tuple_set.h"

namespace oskel::columns {

Result<void> scan_logical_column_distinct(runtime::TaskExecutionContext& task,
                                          DimensionColumn* column, const RowMask& mask,
                                          SearchRowSink& sink) {
  if (column == nullptr) return {};
  if (column->has_dictionary_distinct()) {
    auto values = OSKEL_TRY(column->dictionary_distinct(mask));
    while (auto v = values->next()) {
      OSKEL_TRY(sink.deliver(*v));
      if (sink.stopped()) break;
    }
    return {};
  }
  BoxedRunSource source = OSKEL_TRY(column->open_run_source(mask));
  RunCursor cursor = OSKEL_TRY(RunCursor::open(std::move(source)));
  // Holds one key per distinct value, so its size grows with the distinct values and not with the
  // rows.
  value::KeyTupleSet seen;
  while (!cursor.exhausted) {
    ValueRun run = cursor.runs.take();
    OSKEL_TRY(task.check_budget());
    std::span<const value::Value> key(&run.item, 1);
    // The insertion answers true for a key already held, so runs of 5, 7, 5 deliver 5 and 7 once.
    if (!seen.insert_if_absent(key)) {
      OSKEL_TRY(sink.deliver(run.item));
      if (sink.stopped()) break;
    }
    // Refilling waits until the loaded runs are used up and the value is delivered, so a stopped
    // sink causes no further read.
    if (cursor.runs.empty()) OSKEL_TRY(cursor.refill());
  }
  return {};
}

}  // namespace oskel::columns

namespace oskel::columns {

Result<std::optional<value::Value>> DimensionColumn::reduce_encoded_any(const RowMask&) {
  // Callers must ask supports_encoded_any first.
  panic("the column's encoding has no encoded reduction");
}

Result<void> scan_dimension_values(runtime::TaskExecutionContext& task, DimensionSpan& span,
                                   const std::optional<QueryRange>& range,
                                   const expr::Expression& accessor,
                                   const AccessorSelector& to_selector,
                                   const expr::Expression* condition, SearchRowSink& sink) {
  std::optional<ColumnSelector> selector = OSKEL_TRY(to_selector(accessor));
  if (!selector) return fail(DimensionScanError::not_single_logical_column().to_error());
  const RowMask mask = OSKEL_TRY(span.compute_restriction(task, condition, range));
  if (mask.selects_none()) return {};
  std::unique_ptr<DimensionColumn> column = OSKEL_TRY(span.resolve_logical_column(*selector));
  return scan_logical_column_distinct(task, column.get(), mask, sink);
}

}  // namespace oskel::columns
