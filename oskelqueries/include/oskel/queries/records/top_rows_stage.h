#pragma once

// A limited sort over one projected column composed into a record read: the producer's stage
// keeps the heap of the sort operator itself, and a record whose key a full heap refuses costs
// the reading of its key member alone (the read's further members are read after the test, see
// `RecordReadPlan::further_after_stage_test`), no projection and no row handed on. A record
// the heap may take is projected and offered as the sort operator offers its row, so the same
// rows are kept, ties included, and leave in the same order once the read is over.
//
// It applies when the sort key is the bare read of a projected column that is itself the bare
// read of a record slot: the key is then that slot's value, known before the projection runs.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/queries/linker/compiled_block.h"
#include "oskel/queries/records/record_reducer.h"
#include "oskel/queries/records/row_stages.h"
#include "oskel/queries/records/sort_heap.h"
#include "oskel/std/error.h"

namespace oskel::queries {

// The sort key of such a stage: the projected column it reads, the record slot that column
// reads, its direction and the limit.
struct TopRowsKey {
  std::size_t column = 0;
  std::uint64_t slot = 0;
  SortDirection direction = SortDirection::Ascending;
  std::uint64_t limit = 0;

  // The key of a sort block over `projection` that a stage can replace: one key reading a
  // projected column that reads a record slot, and a limit; none for any other sort.
  static std::optional<TopRowsKey> of(const CompiledSort& sort, const Projection& projection) {
    if (sort.key.size() != 1 || !sort.limit) return std::nullopt;
    const std::optional<std::uint64_t> column = sort.key[0].expression.root().column_read();
    if (!column || *column >= projection.width()) return std::nullopt;
    const std::optional<std::uint64_t> slot = projection.columns()[*column].root().column_read();
    if (!slot) return std::nullopt;
    return TopRowsKey{static_cast<std::size_t>(*column), *slot, sort.key[0].direction, *sort.limit};
  }
};

class TopRowsStage {
 public:
  TopRowsStage(Projection projection, TopRowsKey key)
      : projection_(std::move(projection)), key_(key) {}

  // Whether a full heap refuses the record on its key: it sorts at or after the greatest kept
  // entry. The answer the sort operator's offer of the projected row gives.
  bool refuses(std::span<const Value> record_row) const {
    if (heap_.size() < key_.limit) return false;
    if (key_.limit == 0) return true;
    const Value& greatest = heap_.front().key;
    if (key_.slot >= record_row.size()) {
      return sort_value_order(Value::absent(), greatest, key_.direction) >= 0;
    }
    const Value& cell = record_row[key_.slot];
    // Most keys are decided by the narrow decimal order, as sort_value_order decides them first.
    if (cell.is_decimal() && greatest.is_decimal()) [[likely]] {
      if (const std::optional<int> o =
              narrow_decimal_order(cell.as_decimal(), greatest.as_decimal())) {
        return (key_.direction == SortDirection::Descending ? -*o : *o) >= 0;
      }
    }
    return sort_value_order(cell, greatest, key_.direction) >= 0;
  }

  // One record that passed the read's condition.
  Result<RowAnswer> operator()(RecordTask& task, std::span<const Value> record_row) {
    if (refuses(record_row)) return RowAnswer::Continue;
    OSKEL_TRY(task.check_budget());
    struct Clear {
      Projection& p;
      ~Clear() { p.clear(); }
    } clear{projection_};
    const std::span<const Value> row = projection_.project(task, record_row);
    if (heap_.size() >= key_.limit) RowHeap<TopValueEntry>::pop(heap_);
    const Value& key = row[key_.column];
    TopValueEntry entry{
        key.is_present() ? key.view().into_owned_tree() : Value::absent(), key_.direction, {}};
    entry.row.reserve(row.size());
    for (const Value& v : row) entry.row.push_back(v.to_owned());
    RowHeap<TopValueEntry>::push(heap_, std::move(entry));
    return RowAnswer::Continue;
  }

  std::vector<TopValueEntry> take_heap() { return std::move(heap_); }

 private:
  Projection projection_;
  TopRowsKey key_;
  std::vector<TopValueEntry> heap_;
};

// The kept rows of a composed limited sort, handed on in sort order; a stop of the sink ends it
// and drops the rows not yet handed on.
struct SortedRows {
  std::vector<TopValueEntry> heap;
};

inline Result<value::StreamStep> emit_fed_result(value::RowSink& sink, SortedRows kept) {
  RowHeap<TopValueEntry>::into_sorted(kept.heap);
  for (TopValueEntry& e : kept.heap) {
    const std::vector<Value> row = std::move(e.row);
    if (OSKEL_TRY(sink.push_row(row)) == value::RowAnswer::Stop) return value::StreamStep::Stop;
  }
  return value::StreamStep::Finished;
}

}  // namespace oskel::queries
