/*
 * Holds a list of values in memory as a select's rows: the constructor numbers them 0, 1, 2 and so
 * on, and a conversion hands them out, either whole or cut to an id range.
 */
#include "oskel/oskel/tables/system_rows.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "oskel/std/panic.h"

namespace oskel::tables {

using value::Member;
using value::ShortStr;
using value::Value;

SystemRowsSelect::SystemRowsSelect(std::vector<Value> rows) {
  rows_.reserve(rows.size());
  u128 id = 0;
  for (Value& row : rows) rows_.push_back(SystemRow{id++, std::move(row)});
}

std::vector<SystemRow> SystemRowsSelect::convert(
    const std::optional<PartitionKeys>& partition_keys) {
  mark_converted();
  if (partition_keys) panic("partition keys are not supported by in-memory select");
  // Moving leaves `rows_` empty, so the rows can be handed out once.
  return std::move(rows_);
}

std::vector<SystemRow> SystemRowsSelect::convert(
    const bytes::IdBound& lower, const bytes::IdBound& upper,
    const std::optional<PartitionKeys>& partition_keys) {
  // Goes through the other overload, so the conversion mark and the partition key check apply here
  // too.
  std::vector<SystemRow> rows = convert(partition_keys);
  std::erase_if(rows,
                [&](const SystemRow& row) { return !bytes::id_within(row.id, lower, upper); });
  return rows;
}

std::unique_ptr<runtime::SelectConversion> select_rows(std::vector<Value> rows) {
  return std::make_unique<SystemRowsSelect>(std::move(rows));
}

Value row_object(std::vector<Member>&& columns) {
  // Lets callers list the columns in any order.
  std::sort(columns.begin(), columns.end(), [](const Member& a, const Member& b) {
    return value::compare_member_names(a.name.as_str(), b.name.as_str()) < 0;
  });
  return Value::object(std::move(columns));
}

}  // namespace oskel::tables
