/*
 * Reads records held in memory through a select's id bounds, condition and projection, and feeds
 * the resulting rows to a chain of compiled blocks. in_memory_select compiles everything and
 * builds the stream; each step then pulls records from an InMemoryRecords until one passes, and
 * pushes at most one row. The source object carries the state between steps: the remaining
 * records, the scratch slots that programs read from, and the output row. A reset records pointer
 * marks the end, whether the records ran out or the sink asked to stop.
 */
#include "oskel/queries/exec/in_memory_select.h"

#include <string>
#include <utility>

#include "oskel/queries/linker/link.h"
#include "oskel/std/panic.h"
#include "oskel/value/json/predicate.h"
#include "oskel/value/value/members.h"

namespace oskel::queries {

namespace {

using value::RowAnswer;
using value::StreamStep;
using value::Value;

// Both ends are checked independently. With start Included 5 and end Excluded 8, the ids 5, 6 and
// 7 pass; an Unbounded end rejects nothing.
bool inside(const IdBounds& bounds, u128 id) {
  switch (bounds.start.kind) {
    case IdBound::Kind::Unbounded: break;
    case IdBound::Kind::Included:
      if (id < bounds.start.id) return false;
      break;
    case IdBound::Kind::Excluded:
      if (id <= bounds.start.id) return false;
      break;
  }
  switch (bounds.end.kind) {
    case IdBound::Kind::Unbounded: break;
    case IdBound::Kind::Included:
      if (id > bounds.end.id) return false;
      break;
    case IdBound::Kind::Excluded:
      if (id >= bounds.end.id) return false;
      break;
  }
  return true;
}

// The member at `path` below `document`, as a view; absent when a step is missing.
Value member_at(const Value& document, const std::vector<std::string>& path) {
  const Value* at = &document;
  for (const std::string& name : path) {
    if (!at->is_object()) return Value::absent();
    at = value::member_value(at->as_members(), name);
    if (at == nullptr) return Value::absent();
  }
  return at->view();
}

// Every slot is set to absent before writing, because the write touches only the columns that are
// in use and a reused slot would otherwise still hold the previous record's value.
void fill_slots(std::vector<Value>& scratch,
                const CompiledReadRecordsProducerSourceColumns& columns,
                const InMemoryRecord& record) {
  scratch.resize(optional_indexes_width(columns));
  for (Value& v : scratch) v = Value::absent();
  write_record_id_and_document(record.id, record.document.view(), columns, scratch);
}

// One record through the condition and, when it passes, the projection into the row. False
// when the record is rejected.
Result<bool> read_record(InMemorySelectSource& s, const InMemoryRecord& record) {
  // Checked before the bounds, so a long run of rejected records still uses the budget check on
  // each one.
  OSKEL_TRY(s.task.check_budget());
  if (!inside(s.bounds, record.id)) return false;
  if (s.condition.program) {
    fill_slots(s.scratch, s.condition.columns, record);
    const Value result = s.condition.program->evaluate(s.now, s.scratch);
    // Anything but boolean true rejects the record, including null, absent and non-boolean
    // results.
    const bool holds = result.is_bool() && result.as_bool();
    s.scratch.clear();
    if (!holds) return false;
  }
  // The condition and the projection each have their own column layout, so the slots are laid out
  // again here and not reused from the condition.
  fill_slots(s.scratch, s.projection.columns, record);
  s.row.clear();
  for (const auto& p : s.projection.programs) s.row.push_back(p.evaluate(s.now, s.scratch));
  OSKEL_TRY(s.task.check_budget());
  return true;
}

// The direction is applied only here; bounds, condition and projection work the same either way.
Result<std::optional<InMemoryRecord>> next_record(InMemorySelectSource& s) {
  return s.direction == ScanDirection::Backwards ? s.records->next_back() : s.records->next();
}

class InMemorySelectStream final : public value::RowStream {
 public:
  explicit InMemorySelectStream(InMemorySelectSource source) : source_(std::move(source)) {}

  Result<StreamStep> run_step(value::RowSink& sink) override {
    const bool finished = OSKEL_TRY(in_memory_select_step(source_, sink));
    return finished ? StreamStep::Finished : StreamStep::Continue;
  }
  Result<void> run_to_completion(value::RowSink& sink) override {
    return in_memory_select_run_to_completion(source_, sink);
  }
  const runtime::RuntimeExecutionContext* runtime_context_of() const override {
    return &source_.task.runtime();
  }

 private:
  InMemorySelectSource source_;
};

}  // namespace

// The size is read through the member because the parameter has been moved from. Members are
// initialized in declaration order, so rows_ must stay declared before end_.
SharedArrayRecords::SharedArrayRecords(std::shared_ptr<const std::vector<InMemoryRow>> rows)
    : rows_(std::move(rows)), start_(0), end_(rows_->size()) {}

// Covers the rows from start up to but not including end. The end must not exceed the number of
// rows, since next and next_back index without checking it against the vector.
SharedArrayRecords::SharedArrayRecords(std::shared_ptr<const std::vector<InMemoryRow>> rows,
                                       size_t start, size_t end)
    : rows_(std::move(rows)), start_(start), end_(end) {}

Result<std::optional<InMemoryRecord>> SharedArrayRecords::next() {
  if (start_ >= end_) return std::nullopt;
  const InMemoryRow& r = (*rows_)[start_++];
  // The record borrows the document from the shared rows, so it must not outlive them.
  return InMemoryRecord{r.id, r.row.view()};
}

// Shrinks the window from the other side. As start_ and end_ move towards each other, no row comes
// out twice even if next and next_back are mixed: over three rows, next, next_back, next yields 0,
// 2, 1.
Result<std::optional<InMemoryRecord>> SharedArrayRecords::next_back() {
  if (start_ >= end_) return std::nullopt;
  const InMemoryRow& r = (*rows_)[--end_];
  return InMemoryRecord{r.id, r.row.view()};
}

// Writes just the columns that are in use and leaves other slots alone, so the caller has to clear
// them first. A column index beyond the slots panics.
void write_record_id_and_document(u128 id, Value document,
                                  const CompiledReadRecordsProducerSourceColumns& columns,
                                  std::span<Value> slots) {
  auto slot = [&](uint64_t index) -> Value& {
    if (index >= slots.size())
      panic("record slot " + std::to_string(index) + " is beyond the record row");
    return slots[index];
  };
  if (columns.id_col) slot(*columns.id_col) = value::predicate_id_value(id);
  // A path that leads nowhere yields absent, and an empty path yields the whole document. This has
  // to come before the next line, which moves the document away.
  for (const auto& [column, path] : columns.sparse_cols) slot(column) = member_at(document, path);
  if (columns.this_col) slot(*columns.this_col) = std::move(document);
}

// Returns true when the stream is finished and false after a row has been pushed with more
// possibly to come. Rejected records are skipped within the same call, so one step may go through
// many records.
Result<bool> in_memory_select_step(InMemorySelectSource& source, value::RowSink& sink) {
  while (true) {
    // Makes further calls after the end harmless: they report finished again without touching the
    // sink.
    if (!source.records) return true;
    std::optional<InMemoryRecord> record = OSKEL_TRY(next_record(source));
    if (!record) {
      source.records.reset();
      return true;
    }
    if (!OSKEL_TRY(read_record(source, *record))) continue;
    // Empties the row on every way out, including a failing push. It is declared after the record
    // and therefore destroyed first, so row values that borrow from the record are dropped while
    // the record is still alive.
    struct Clear {
      std::vector<Value>& v;
      ~Clear() { v.clear(); }
    } clear{source.row};
    const RowAnswer answer = OSKEL_TRY(sink.push_row(source.row));
    if (answer == RowAnswer::Stop) {
      // Dropping the records here is what makes a Stop permanent for later steps.
      source.records.reset();
      return true;
    }
    return false;
  }
}

Result<void> in_memory_select_run_to_completion(InMemorySelectSource& source,
                                                value::RowSink& sink) {
  while (!OSKEL_TRY(in_memory_select_step(source, sink))) {}
  return {};
}

Result<std::unique_ptr<value::RowStream>> in_memory_select(
    std::unique_ptr<InMemoryRecords> records, std::optional<PartitionKeys> partition_keys,
    const runtime::TaskDescriptor& task, const QueryRuntime& runtime, std::deque<Block> blocks,
    SelectRequest request) {
  if (partition_keys) panic("partition keys are not supported by in-memory select");
  // Blocks, condition and projection are all compiled before the source is put together, so a
  // compile error is returned before any record is read.
  std::vector<CompiledBlock> compiled = OSKEL_TRY(compile_blocks(std::move(blocks)));
  const RecordReadEnvironment env = RecordReadEnvironment::for_request(request.sparse_accessors);
  CompiledRecordCondition condition =
      OSKEL_TRY(compile_read_condition(env, std::move(request.condition)));
  CompiledRecordProjection projection =
      OSKEL_TRY(compile_read_projection(env, std::move(request.projection)));
  // The records are kept within the request's id bounds here: a table that declares it reads id
  // ranges gets its id comparisons moved out of the condition into the bounds.
  InMemorySelectSource source{runtime::TaskExecutionContext(runtime.context, task),
                              runtime.now,
                              std::move(condition),
                              std::move(projection),
                              {},
                              std::move(records),
                              request.bounds,
                              request.direction,
                              {}};
  // Room for one value per projection program; the buffer moves along with the source and is
  // reused for each row.
  source.row.reserve(source.projection.programs.size());
  return link_block_chain(std::make_unique<InMemorySelectStream>(std::move(source)),
                          std::move(compiled), task, runtime);
}

// Takes the table's rows up front through the other convert overload, then reads that snapshot.
// Keys that are present are still passed on, and in_memory_select panics on them.
Result<std::unique_ptr<value::RowStream>> InMemorySelect::convert(
    std::optional<PartitionKeys> partition_keys, const runtime::TaskDescriptor& task,
    const QueryRuntime& runtime, std::deque<Block> blocks, SelectRequest request) {
  auto rows = std::make_shared<const std::vector<InMemoryRow>>(convert(partition_keys));
  return in_memory_select(std::make_unique<SharedArrayRecords>(std::move(rows)),
                          std::move(partition_keys), task, runtime, std::move(blocks),
                          std::move(request));
}

}  // namespace oskel::queries
