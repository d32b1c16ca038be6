// The sorting group by: the sort heaps of a sort and a windowed sort (one sort key, or several
// compared key by key, with or without a limit) and the constructors the linker builds them
// with.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "oskel/queries/records/sort_heap.h"
#include "windower.h"

namespace oskel::queries::linker_detail {

using value::RowAnswer;
using value::Value;

namespace {

// Hands the sorted rows of one window to the sink, each released after its call.
template <class Entry>
Result<void> emit_sorted(std::vector<Entry>& heap, Downstream& down) {
  RowHeap<Entry>::into_sorted(heap);
  for (Entry& e : heap) {
    const RowAnswer answer = OSKEL_TRY(down.sink->push_row(e.row));
    Entry().row.swap(e.row);
    if (note_answer(answer, down)) return {};
  }
  return {};
}

// One sort key: the heap of a window's rows under their one sort value. The value is owned only
// once the row is kept, so a row a full heap refuses costs its evaluation and one comparison.
struct TopValueSort {
  using Table = std::vector<TopValueEntry>;
  expr::CompiledExpression key;
  SortDirection direction = SortDirection::Ascending;
  std::optional<uint64_t> limit;
  // The column when the key is a bare `col(N)`, read off the row by the rejection test.
  std::optional<uint64_t> column = key.root().column_read();

  Result<void> update(GroupKeys&, Table& heap, std::span<const Value> row, Downstream& down) {
    return offer(heap, row, down);
  }

  // Whether a full heap refuses the row on a narrow decimal comparison of its key cell with the
  // greatest entry's value, which decides as `sort_value_order` would; no value is made. The
  // rows it does not decide are offered, and `offer` compares them in full.
  [[gnu::always_inline]] bool refuses(const Table& heap, std::span<const Value> row) const {
    if (!limit || *limit == 0 || heap.size() < *limit || !column || *column >= row.size()) {
      return false;
    }
    const Value& cell = row[*column];
    const Value& greatest = heap.front().key;
    if (!cell.is_decimal() || !greatest.is_decimal()) return false;
    const std::optional<int> order = narrow_decimal_order(cell.as_decimal(), greatest.as_decimal());
    if (!order) return false;
    return (direction == SortDirection::Descending ? -*order : *order) >= 0;
  }

  [[gnu::noinline]] Result<void> offer(Table& heap, std::span<const Value> row, Downstream& down) {
    Value value = key.evaluate(down.env.now, row);
    if (limit && heap.size() >= *limit) {
      if (*limit == 0 || sort_value_order(value, heap.front().key, direction) >= 0) return {};
      RowHeap<TopValueEntry>::pop(heap);
    }
    TopValueEntry entry{
        value.is_present() ? std::move(value).into_owned_tree() : Value::absent(), direction, {}};
    entry.row.reserve(row.size());
    for (const Value& v : row) entry.row.push_back(v.to_owned());
    RowHeap<TopValueEntry>::push(heap, std::move(entry));
    return {};
  }
  Result<void> emit(Table& heap, const Value*, Downstream& down) { return emit_sorted(heap, down); }
};

// Two or more sort keys, compared key by key.
struct SortKeySort {
  using Table = std::vector<SortKeyEntry>;
  std::vector<CompiledSortKey> keys;
  std::optional<uint64_t> limit;

  Result<void> update(GroupKeys&, Table& heap, std::span<const Value> row, Downstream& down) {
    const RecordTask task{nullptr, down.env.now};
    RowHeap<SortKeyEntry>::offer(heap, SortKeyEntry{evaluate_sort_keys(keys, task, row), {}}, row,
                                 limit);
    return {};
  }
  Result<void> emit(Table& heap, const Value*, Downstream& down) { return emit_sorted(heap, down); }
};

Stream link_sort(Stream upstream, std::optional<expr::CompiledExpression> window_key,
                 std::vector<CompiledSortKey> keys, std::optional<uint64_t> limit,
                 runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  if (keys.empty()) panic("keys must have at least one operation");
  GroupKeyPart part;
  part.window_key = std::move(window_key);
  if (keys.size() == 1) {
    TopValueSort policy{std::move(keys[0].expression), keys[0].direction, limit};
    return windower(std::move(upstream), std::move(task), std::move(part), std::move(policy),
                    runtime);
  }
  return windower(std::move(upstream), std::move(task), std::move(part),
                  SortKeySort{std::move(keys), limit}, runtime);
}

}  // namespace

Stream make_sort(Stream upstream, CompiledSort block, runtime::TaskExecutionContext task,
                 const QueryRuntime& runtime) {
  return link_sort(std::move(upstream), std::nullopt, std::move(block.key), block.limit,
                   std::move(task), runtime);
}

Stream make_windowed_sort(Stream upstream, CompiledWindowedSort block,
                          runtime::TaskExecutionContext task, const QueryRuntime& runtime) {
  return link_sort(std::move(upstream), std::move(block.windowed_key), std::move(block.other_key),
                   block.limit, std::move(task), runtime);
}

}  // namespace oskel::queries::linker_detail
