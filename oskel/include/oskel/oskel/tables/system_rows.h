#pragma once

// The rows of a system table and the select value that hands them to a query.
//
// A system table computes its rows when its select capability is taken: each row is a 128-bit
// row id counted from 0 and an object-kind document value whose members are the columns (a
// column without a value is absent). The query engine will own the row-source shape that a
// query vertex reads; until then the select value carries the rows themselves and gives them
// out once.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "oskel/bytes/persistent/payload_decode.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/value.h"

namespace oskel::tables {

using value::Member;
using value::ShortStr;
using value::Value;

// The partition keys a partitioned read hands to its source, one byte string per key.
using PartitionKeys = std::vector<std::vector<std::uint8_t>>;

struct SystemRow {
  u128 id = 0;
  Value row;
};

class SystemRowsSelect final : public runtime::SelectConversion {
 public:
  // Numbers the rows from 0 in the given order.
  explicit SystemRowsSelect(std::vector<Value> rows);

  // Takes the rows out; a second conversion stops with "attempt to convert multiple times".
  // Rows held in memory have no partitions: a read that brings partition keys (even none) stops
  // with "partition keys are not supported by in-memory select".
  std::vector<SystemRow> convert(const std::optional<PartitionKeys>& partition_keys = std::nullopt);
  // The same, keeping only the rows whose ids lie within both bounds: a read that the planner
  // narrowed to an id range (`where id() = 3`) gets that range, not every row.
  std::vector<SystemRow> convert(const bytes::IdBound& lower, const bytes::IdBound& upper,
                                 const std::optional<PartitionKeys>& partition_keys = std::nullopt);

 private:
  std::vector<SystemRow> rows_;
};

// The select capability's value over `rows`.
std::unique_ptr<runtime::SelectConversion> select_rows(std::vector<Value> rows);

}  // namespace oskel::tables
