#pragma once

// Stand-ins that let a query run end to end until the operator linker and the in-memory select
// conversion land: the read of a table that still hands out its rows through `InMemorySelect`
// (condition, projection, id bounds and scan direction applied here), with the vertex's blocks
// linked over it. The linker's own select conversion of those tables replaces this path; nothing
// else calls it.

#include <deque>
#include <memory>

#include "oskel/queries/exec/in_memory_select.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

Result<std::unique_ptr<value::RowStream>> interim_in_memory_read(
    InMemorySelect& select, ReadInput read, std::deque<Block> blocks,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime);

}  // namespace oskel::queries
