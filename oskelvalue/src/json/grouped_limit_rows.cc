#include "oskel/value/json/grouped_limit_rows.h"

#include <utility>

namespace oskel::value {

Result<RowAnswer> emit_group_row(std::vector<Value>& scratch, std::span<const Value> key,
                                 std::span<const Value> row, RowSink& sink) {
  for (const Value& k : key) scratch.push_back(k.view());
  for (const Value& v : row) scratch.push_back(v.view());
  auto answer = sink.push_row(scratch);
  scratch.clear();
  return answer;
}

RowAnswer KeyRowList::push_row(std::span<const Value> values, uint64_t limit) {
  if (rows_.size() >= limit) return RowAnswer::Stop;
  Row row;
  row.reserve(values.size());
  for (const Value& v : values) row.push_back(v.to_owned());
  rows_.push_back(std::move(row));
  return RowAnswer::Continue;
}

Result<void> KeyRowList::emit_reversed(GroupEmitContext& context) {
  // Reversed in place, then taken out: the key state keeps an empty list without storage.
  const size_t n = rows_.size();
  for (size_t i = 0; i < n / 2; ++i) std::swap(rows_[i], rows_[n - 1 - i]);
  std::vector<Row> rows;
  rows.swap(rows_);
  for (Row& row : rows) {
    auto answer = emit_group_row(context.scratch, context.key, row, context.sink);
    if (!answer) return fail(std::move(answer).error());  // the rest goes with `rows`
    context.stop = *answer == RowAnswer::Stop ? 1 : 0;
    if (*answer == RowAnswer::Stop) return {};
    Row().swap(row);  // released as soon as it was emitted
  }
  return {};
}

}  // namespace oskel::value
