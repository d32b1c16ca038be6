#pragma once

// The "select" value of a table whose rows are held in memory: a one-shot hand-over of the rows
// (each a 128-bit record id and a document) to the query that reads the table. The row source
// of a query vertex reads them through this base; the tables derive the value and fill it.

#include <cstdint>
#include <optional>
#include <vector>

#include "oskel/queries/exec/select_request.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/std/u128.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

struct InMemoryRow {
  u128 id = 0;
  value::Value row;
};

class InMemorySelect : public runtime::SelectConversion {
 public:
  // Takes the rows out, in id order; a second conversion stops with "attempt to convert
  // multiple times". Rows held in memory have no partitions: a read that brings partition keys
  // (even none) stops with "partition keys are not supported by in-memory select".
  virtual std::vector<InMemoryRow> convert(
      const std::optional<PartitionKeys>& partition_keys = std::nullopt) = 0;
};

}  // namespace oskel::queries
