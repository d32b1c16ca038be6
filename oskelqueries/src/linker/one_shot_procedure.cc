/*
 * Runs a procedure body at most once and hands its boolean answer to the sink as a single
 * one-column row.
 */
#include "oskel/queries/linker/one_shot_procedure.h"

namespace oskel::queries {

Result<value::StreamStep> OneShotProcedureStream::run_step(value::RowSink& sink) {
  OSKEL_TRY(run_to_completion(sink));
  return value::StreamStep::Finished;
}

Result<void> OneShotProcedureStream::run_to_completion(value::RowSink& sink) {
  if (ran_) return {};
  // Set before the body runs, so a failed body is not retried.
  ran_ = true;
  const bool answer = OSKEL_TRY(body_(task_));
  const value::Value row[1] = {value::Value::boolean(answer)};
  OSKEL_TRY(sink.push_row(row));
  return {};
}

}  // namespace oskel::queries
