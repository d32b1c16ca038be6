#pragma once

// The rows of a system table and the select value that hands them to a query.
//
// A system table computes its rows when its select capability is taken: each row is a 128-bit
// row id counted from 0 and an object-kind document value whose members are the columns (a
// column without a value is absent). The select value is the query engine's in-memory select:
// it carries the rows themselves and gives them out once.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "oskel/bytes/store/payload/payload_decode.h"
#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/value.h"

namespace oskel::tables {

using value::Member;
using value::ShortStr;
using value::Value;

using queries::PartitionKeys;
using SystemRow = queries::InMemoryRow;

class SystemRowsSelect final : public queries::InMemorySelect {
 public:
  // Numbers the rows from 0 in the given order.
  explicit SystemRowsSelect(std::vector<Value> rows);

  // The query engine's conversion (the in-memory select over the rows, which keeps only those
  // within the request's id bounds) beside the hand-over below.
  using queries::InMemorySelect::convert;

  // Takes the rows out; a second conversion stops with "attempt to convert multiple times".
  // Rows held in memory have no partitions: a read that brings partition keys (even none) stops
  // with "partition keys are not supported by in-memory select".
  std::vector<SystemRow> convert(
      const std::optional<PartitionKeys>& partition_keys = std::nullopt) override;
  // The same, keeping only the rows whose ids lie within both bounds: a read that the planner
  // narrowed to an id range (`where id() = 3`) gets that range, not every row.
  std::vector<SystemRow> convert(const bytes::IdBound& lower, const bytes::IdBound& upper,
                                 const std::optional<PartitionKeys>& partition_keys = std::nullopt);

 private:
  std::vector<SystemRow> rows_;
};

// A table row from its columns: the members are put in member name order, as every object value
// keeps them (member access searches them by name), whatever order the table lists its columns in.
Value row_object(std::vector<Member>&& columns);

// The select capability's value over `rows`.
std::unique_ptr<runtime::SelectConversion> select_rows(std::vector<Value> rows);

}  // namespace oskel::tables
