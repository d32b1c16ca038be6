/*
 * Carries out a writer's operations on its store: put and remove resolve a name to a target and
 * act through its operations and enlistments, and commit or abort then settles the enlistments.
 */
#include "writer_handle.h"

#include <string>

#include "oskel/bytes/store/stream/write/stream_write_capability.h"
#include "oskel/json/validate.h"
#include "store_handle.h"

namespace oskel::c {

Result<std::array<std::uint8_t, 16>> WriterState::put(std::string_view name, std::string_view value,
                                                      u128 id) {
  OSKEL_TRY(check_store_open(writer.store()));
  OSKEL_TRY(json::validate_ingested_json_object(value));
  query::StoreWriter::Target target = OSKEL_TRY(writer.writer_for(name));
  // The cast keeps the low 64 bits: for a stream target, id 2^64 + 5 gives 5 and is refused, while
  // 2^64 gives 0 and passes.
  if (static_cast<std::uint64_t>(id) != 0 &&
      dynamic_cast<bytes::StreamWriteCapability*>(&target.operations) != nullptr) {
    return fail(CInterfaceError::id_out_of_range(name));
  }
  return target.operations.write_prevalidated(target.enlistments, value, id);
}

Result<void> WriterState::remove(std::string_view name, u128 id) {
  OSKEL_TRY(check_store_open(writer.store()));
  query::StoreWriter::Target target = OSKEL_TRY(writer.writer_for(name));
  return target.operations.remove(target.enlistments, id);
}

Result<void> WriterState::commit() {
  // Set before the check, so a commit refused by a closed store still counts as completed.
  writer.set_completed();
  if (auto open = check_store_open(writer.store()); !open) {
    // Nothing of the transaction can reach a closed store: it is discarded at once, which also
    // lets the store's lock go.
    (void)writer.abort_enlistments();
    return open;
  }
  return writer.commit_enlistments();
}

Result<void> WriterState::abort() {
  writer.set_completed();
  return writer.abort_enlistments();
}

}  // namespace oskel::c
