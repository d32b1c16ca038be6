#pragma once

// What a record read asks of the object it reads, and the conversion through which the object
// answers: the vertex input compiler hands the object's "select" (or "partition records")
// capability the vertex's blocks and a `SelectRequest`, and receives one ready row stream that
// reads the records, filters and projects them and runs the vertex's operator pipeline.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/tree.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// The partition keys a partitioned read hands to its source, one byte string per key.
using PartitionKeys = std::vector<std::vector<std::uint8_t>>;

struct SelectRequest {
  IdBounds bounds;
  // One expression per output column.
  std::vector<Expression> projection;
  // Absent: every record passes.
  std::optional<Expression> condition;
  // The producer arguments: index instruction, byte filter (fragments), bookmark.
  std::vector<PlanDirective> args;
  // Column paths the source may read as raw-JSON accessors.
  std::optional<std::vector<std::vector<std::string>>> sparse_accessors;
  // Rows per step of a store scan's source pump.
  std::optional<std::uint32_t> row_budget;
  ScanDirection direction = ScanDirection::Forwards;
};

// What every stream of a query vertex runs with: the store's namespace and the query's shared
// runtime execution context, and the vertex's fixed current time (100-nanosecond ticks).
struct QueryRuntime {
  runtime::NamespaceHandle ns;
  runtime::RuntimeExecutionContext context;
  std::optional<std::uint64_t> now;
};

// The query engine's side of an object's "select" value. Converting twice stops the program
// with "attempt to convert multiple times"; the providing objects hold their captured state
// until `convert` takes it out.
class QuerySelectConversion : public runtime::SelectConversion {
 public:
  virtual Result<std::unique_ptr<value::RowStream>> convert(
      std::optional<PartitionKeys> partition_keys, const runtime::TaskDescriptor& task,
      const QueryRuntime& runtime, std::deque<Block> blocks, SelectRequest request) = 0;
};

}  // namespace oskel::queries
