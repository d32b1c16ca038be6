#pragma once

// The row source of one partition of the index computation: the compiled index definitions, the
// evaluator over them, the task's execution context and the partition scan, owned together so
// that the scan's references stay valid as long as the source lives.
//
// Finding the event stream's source in an execution snapshot and the partition's file and range
// belongs to the store's assembly; it hands the results here.

#include <cstdint>
#include <memory>

#include "oskel/bytes/store/indexing/compiled_index_evaluator.h"
#include "oskel/bytes/store/indexing/index_partition.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"
#include "oskel/value/index/index_definition.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::bytes {

// Opens the scan of [range_start, range_end) of the span for the prepared definitions (their
// partition number names the emitted row). The opening's failure is the error.
Result<std::unique_ptr<value::RowStream>> start_index_partition(
    IndexPartitionSpan span, u128 range_start, u128 range_end,
    value::PreparedIndexDefinitions definitions,
    std::unique_ptr<PartitionReadTransaction> transaction,
    std::unique_ptr<runtime::TaskExecutionContext> task);

}  // namespace oskel::bytes
