#include "writer_handle.h"

#include "oskel/json/validate.h"

namespace oskel::c {

Result<std::array<std::uint8_t, 16>> WriterState::put(std::string_view name,
                                                      std::string_view value, u128 id) {
  OSKEL_TRY(json::validate_ingested_json_object(value));
  query::StoreWriter::Target target = OSKEL_TRY(writer.writer_for(name));
  return target.operations.write_prevalidated(target.enlistments, value, id);
}

Result<void> WriterState::remove(std::string_view name, u128 id) {
  query::StoreWriter::Target target = OSKEL_TRY(writer.writer_for(name));
  return target.operations.remove(target.enlistments, id);
}

Result<void> WriterState::commit() {
  writer.set_completed();
  return writer.enlistments().commit_enlistments();
}

Result<void> WriterState::abort() {
  writer.set_completed();
  return writer.enlistments().abort_enlistments();
}

}  // namespace oskel::c
