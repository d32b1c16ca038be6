#pragma once

// The `stream` object's selects as the query engine converts them: a select request becomes a
// planned stream read (bounds, scan direction, the index instruction of the read's index
// predicate, the byte filter of the read's text fragments),
// and the read becomes a ready row stream through the record producers, with the vertex's
// blocks linked over it.
//
// Id-only reads (expressions that need at most the id) take ids straight from the reader and
// never decode a payload. A read failure that means a corrupt or missing file records that file
// for quarantine; the source is closed, so the quarantine gets it, before the failure is
// returned.

#include <deque>
#include <memory>
#include <optional>

#include "oskel/oskel/tables/stream_object.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/records/record_delete.h"
#include "oskel/queries/records/record_select.h"
#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::tables {

// The reader's index instruction for a read's index predicate: each leaf names an index by its
// id in hexadecimal and carries the term it looks up. None when a leaf names no id: the read then
// examines every record, and the read's condition still tests each one.
std::optional<IndexInstruction> index_instruction(const queries::IndexPredicate& predicate);

// The stream read a select request asks for.
StreamReadRequest stream_read_request(const queries::SelectRequest& request);

// The stream deletion a query's delete asks for: its bounds as the id range, the hints of its
// arguments as for a read (the last byte filter becomes the deleter's quick text test).
StreamDeleteSpecification stream_delete_specification(
    const queries::QueryDeleteSpecification& specification);

// The rows of `source` as the request asks for them, the blocks linked over them.
Result<std::unique_ptr<value::RowStream>> stream_source_rows(
    StreamSource source, const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
    std::deque<queries::Block> blocks, queries::SelectRequest request,
    queries::FirstStage first = queries::FirstStage::Lazy);

// `stream` with the vertex's blocks linked over it; with no blocks the stream itself. With a
// partition key (a settled partition's), a Memoize block caches through the rowset cache.
Result<std::unique_ptr<value::RowStream>> link_record_blocks(
    std::unique_ptr<value::RowStream> stream, std::deque<queries::Block> blocks,
    const runtime::TaskDescriptor& task, const queries::QueryRuntime& runtime,
    const std::optional<std::string>& partition_key = std::nullopt);

}  // namespace oskel::tables
