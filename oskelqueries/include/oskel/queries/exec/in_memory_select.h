#pragma once

// The "select" value of a table whose records are held in memory (the system tables): each
// record is a 128-bit record id and a document. Converting the value builds the query's row
// stream: the records are read front to back (or back to front), kept when they lie within the
// request's id bounds and pass its condition, projected, and fed to the vertex's operators.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "oskel/queries/exec/record_expression.h"
#include "oskel/queries/exec/select_request.h"
#include "oskel/runtime/capabilities/select.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/u128.h"
#include "oskel/value/json/row_stream.h"
#include "oskel/value/value/value.h"

namespace oskel::queries {

struct InMemoryRow {
  u128 id = 0;
  value::Value row;
};

// One record handed out by an in-memory source: the document is a borrowed view, valid while
// the source lives.
struct InMemoryRecord {
  u128 id = 0;
  value::Value document;
};

// A double-ended source of records. A stream uses one of the two operations throughout; after
// the last record every further call gives the end (none). An error means the object could not
// produce its records.
class InMemoryRecords {
 public:
  virtual ~InMemoryRecords() = default;
  virtual Result<std::optional<InMemoryRecord>> next() = 0;
  virtual Result<std::optional<InMemoryRecord>> next_back() = 0;
};

// Records over a shared array, the half-open index range [start, end) of it: `next` yields
// start, start + 1, ..., `next_back` end - 1, end - 2, ...
class SharedArrayRecords final : public InMemoryRecords {
 public:
  explicit SharedArrayRecords(std::shared_ptr<const std::vector<InMemoryRow>> rows);
  SharedArrayRecords(std::shared_ptr<const std::vector<InMemoryRow>> rows, size_t start,
                     size_t end);
  Result<std::optional<InMemoryRecord>> next() override;
  Result<std::optional<InMemoryRecord>> next_back() override;

 private:
  std::shared_ptr<const std::vector<InMemoryRow>> rows_;
  size_t start_;
  size_t end_;
};

// Stores the id (as the record id number: a decimal when its upper 64 bits are below 2^32, else
// a 128-bit integer) and the document into the slots that `columns` names, and fills the sparse
// columns it names from the document's members along their paths. A slot beyond `slots` is a
// broken invariant.
void write_record_id_and_document(u128 id, value::Value document,
                                  const CompiledReadRecordsProducerSourceColumns& columns,
                                  std::span<value::Value> slots);

// The state of one in-memory select stream.
struct InMemorySelectSource {
  runtime::TaskExecutionContext task;
  std::optional<uint64_t> now;
  CompiledRecordCondition condition;
  CompiledRecordProjection projection;
  std::vector<value::Value> row;             // the projected row, reused
  std::unique_ptr<InMemoryRecords> records;  // none once exhausted
  IdBounds bounds;
  ScanDirection direction = ScanDirection::Forwards;
  std::vector<value::Value> scratch;  // the record's slots, reused
};

// One step: emits at most one row; true when the source is finished (its records ended, or the
// sink answered stop).
Result<bool> in_memory_select_step(InMemorySelectSource& source, value::RowSink& sink);
// Emits rows until the records end or the sink answers stop.
Result<void> in_memory_select_run_to_completion(InMemorySelectSource& source, value::RowSink& sink);

// Builds the stream of a select over `records`: partition keys stop the program ("partition
// keys are not supported by in-memory select"); then the blocks, the condition and the
// projection are compiled (the first error is returned), and the source is linked with the
// blocks (`link_select_source`).
Result<std::unique_ptr<value::RowStream>> in_memory_select(
    std::unique_ptr<InMemoryRecords> records, std::optional<PartitionKeys> partition_keys,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime, std::deque<Block> blocks,
    SelectRequest request);

class InMemorySelect : public QuerySelectConversion {
 public:
  // Takes the rows out, in id order; a second conversion stops with "attempt to convert
  // multiple times". Rows held in memory have no partitions: a read that brings partition keys
  // (even none) stops with "partition keys are not supported by in-memory select".
  virtual std::vector<InMemoryRow> convert(
      const std::optional<PartitionKeys>& partition_keys = std::nullopt) = 0;

  // The query engine's conversion: the rows taken out as above, read by `in_memory_select`.
  Result<std::unique_ptr<value::RowStream>> convert(std::optional<PartitionKeys> partition_keys,
                                                    const runtime::TaskDescriptor& task,
                                                    const QueryRuntime& runtime,
                                                    std::deque<Block> blocks,
                                                    SelectRequest request) override;
};

}  // namespace oskel::queries
