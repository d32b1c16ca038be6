#pragma once

// What applying one column restriction to one column of a span costs, from the column's
// descriptors alone: nothing beyond metadata (`ConstantTime`), an estimate of the bytes of column
// data to read (`Data`), or not applicable to this column (`Unsupported`: only the leaf's fallback
// decides it). A fallback costs the bytes of every column it reads.

#include <cstdint>
#include <span>

#include "oskel/columns/read/descriptor/column_descriptor.h"
#include "oskel/columns/read/logical/logical_column.h"
#include "oskel/columns/read/restrict/column_restriction.h"
#include "oskel/std/error.h"

namespace oskel::columns {

struct Costing {
  enum class Kind : std::uint8_t { ConstantTime, Data, Unsupported };
  Kind kind = Kind::ConstantTime;
  std::uint64_t bytes = 0;  // Data

  static Costing constant_time() { return {}; }
  static Costing data(std::uint64_t bytes) { return {Kind::Data, bytes}; }
  static Costing unsupported() { return {Kind::Unsupported, 0}; }
  friend bool operator==(const Costing&, const Costing&) = default;
};

Costing cost_logical_restriction(const LogicalColumn& column, const ColumnRestriction& restriction);
Costing cost_descriptor_restriction(const ColumnDescriptor& column,
                                    const ColumnRestriction& restriction);
Costing cost_split_restriction(const SplitDescriptor& split, const ColumnRestriction& restriction);

// The total byte length of a descriptor's streams, the presence stream included (a split column
// in its single-value form reads none).
std::uint64_t size_bytes(const ColumnDescriptor& column);

Result<std::uint64_t> fallback_cost(ColumnSpanReadContext& context,
                                    std::span<const ColumnPathBuf> input);

}  // namespace oskel::columns
