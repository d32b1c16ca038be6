#pragma once

// Deletes as query pipelines. The object being deleted from hands out a deleter (its "delete"
// value) built from the delete's id bounds and producer arguments; the deleter walks the object's
// records itself and asks, record by record, whether each is to go. The deleting stage answers
// with the delete's record test: by id alone when the condition reads nothing else (no payload is
// then decoded), else by record. The stage runs the whole deletion in its first step, finishes it
// once and delivers no row; blocks linked over it see none. The task's budget is checked before
// the walk, never during it: the deleter replaces the object's files one region at a time, so a
// cancellation that stopped the walk part way would leave part of the deletion behind.

#include <memory>
#include <vector>

#include "oskel/queries/plan/plan_block.h"
#include "oskel/queries/plan/plan_directives.h"
#include "oskel/queries/plan/query_plan.h"
#include "oskel/queries/records/record_tests.h"
#include "oskel/runtime/capabilities/delete_json_records.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error.h"
#include "oskel/value/json/row_stream.h"

namespace oskel::queries {

// What a delete asks of the object: the ids it may touch and the producer arguments of its
// condition (index instruction, byte filter of the fragments).
class QueryDeleteSpecification final : public runtime::DeleteSpecification {
 public:
  QueryDeleteSpecification(IdBounds bounds, std::vector<PlanDirective> args)
      : bounds_(bounds), args_(std::move(args)) {}
  const IdBounds& bounds() const { return bounds_; }
  const std::vector<PlanDirective>& args() const { return args_; }

 private:
  IdBounds bounds_;
  std::vector<PlanDirective> args_;
};

// The query engine's side of an object's "delete" value. Each run call does one piece of the
// walk, asking `test` about the records it meets and removing those that match; it answers
// whether more remains. `finish_deletion` completes the deletion once the walk has ended; a
// deleter released before that leaves the object as it was.
class QueryDeleteOperations : public runtime::DeleteJsonRecordsOperations {
 public:
  // Asks with the record's id and text (absent when the object's quick text test rejected it).
  virtual Result<bool> delete_records(RecordTest& test) = 0;
  // Asks with the id alone; the records' payloads are never decoded.
  virtual Result<bool> delete_keys(RecordTest& test) = 0;
  virtual Result<void> finish_deletion() = 0;
};

// The deleting stage: `test` answers the deleter's questions; `task` is the stage's own task
// context, the one `test` was compiled with.
std::unique_ptr<value::RowStream> make_delete_stage(
    std::unique_ptr<QueryDeleteOperations> deleter, RecordTest test,
    std::unique_ptr<runtime::TaskExecutionContext> task);

}  // namespace oskel::queries
