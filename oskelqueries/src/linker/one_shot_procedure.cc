#include "oskel/queries/linker/one_shot_procedure.h"

namespace oskel::queries {

Result<value::StreamStep> OneShotProcedureStream::step(value::RowSink& sink) {
  OSKEL_TRY(run(sink));
  return value::StreamStep::Finished;
}

Result<void> OneShotProcedureStream::run(value::RowSink& sink) {
  if (ran_) return {};
  ran_ = true;
  const bool answer = OSKEL_TRY(body_(task_));
  const value::Value row[1] = {value::Value::boolean(answer)};
  OSKEL_TRY(sink.take_values(row));
  return {};
}

}  // namespace oskel::queries
