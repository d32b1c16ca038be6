#pragma once

// The operator linker: turns a vertex's plan blocks into one composed row stream over a source.
// The source is the record read of the vertex (or its port, procedure or scalar input): a row
// stream whose rows are already filtered and projected. Every block that can fail to compile
// fails here, before the source gives up a row; a block kind whose operator does not exist yet
// is an error value, never a stop.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/linker/compiled_block.h"
#include "oskel/queries/plan/plan_block.h"
#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// Compiles `blocks` and wraps `source` in one operator per block, front block first. With no
// blocks the source itself is the stream. `partition` is the rowset cache key of the stored data
// the source reads when its rows may be cached (a settled partition); a Memoize block records or
// replays through the namespace's rowset cache only with it, and passes rows on otherwise.
Result<std::unique_ptr<value::RowStream>> link_select_source(
    std::unique_ptr<value::RowStream> source, std::deque<Block> blocks,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime,
    const std::optional<std::string>& partition = std::nullopt);

// The same over blocks already compiled (the select capabilities compile theirs first, so that
// a failing block is reported before the source is built): the first block's operator wraps the
// source, every later one the stream built so far, and each operator holds a task context of its
// own for `task`; the chain answers the runtime context of its outermost operator. Every block
// kind links (reducers, filters, transforms, limits, distinct, unnest, reverse, memoize, sorts,
// groupings, grouped limits and fills, windowed or not); a kind the linker does not know is an
// `ExecutionError` "unsupported", returned before the source gives a row.
Result<std::unique_ptr<value::RowStream>> link_block_chain(
    std::unique_ptr<value::RowStream> source, std::vector<CompiledBlock> blocks,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime,
    const std::optional<std::string>& partition = std::nullopt);

// The source of a vertex without input: one row of no columns, then finished.
std::unique_ptr<value::RowStream> single_empty_row_source();

}  // namespace oskel::queries
