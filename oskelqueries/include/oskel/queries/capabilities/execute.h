#pragma once

// The query engine's side of "exec" and "exec partition": a procedure call becomes the row
// stream of its vertex. Each value converts once ("attempt to convert multiple times" the
// second time). The argument expressions arrive compiled; the procedure evaluates them when its
// stream first runs, so a bad argument value surfaces from the stream's step, never here.
//
// `sp_run_gc`, whose value lives below the query engine, is converted by the vertex input
// compiler itself.

#include <memory>
#include <vector>

#include "oskel/queries/exec/partition_select.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/runtime/capabilities/execute.h"
#include "oskel/std/error.h"
#include "oskel/value/expr/compiled_expression.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

class QueryExecuteConversion : public runtime::ExecuteConversion {
 public:
  // The call's stream, with its own task context over the query's runtime context.
  virtual Result<std::unique_ptr<value::RowStream>> convert_call(
      const QueryRuntime& runtime, std::vector<expr::CompiledExpression> arguments) = 0;
};

class QueryPartitionExecuteConversion : public runtime::PartitionExecuteConversion {
 public:
  // The call over one partition of the query's snapshot; a snapshot without the source the
  // procedure needs is the conversion's error.
  virtual Result<std::unique_ptr<value::RowStream>> convert_partition(
      const QueryRuntime& runtime, const Snapshot& snapshot, const PartitionHandle& partition,
      std::vector<expr::CompiledExpression> arguments) = 0;
};

}  // namespace oskel::queries
