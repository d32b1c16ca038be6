/*
 * Holds at most one typed source per snapshot: adding another while one is held panics, and a
 * lookup answers null unless the type matches.
 */
#include "oskel/queries/exec/partition_select.h"

#include <utility>

#include "oskel/std/panic.h"

namespace oskel::queries {

void Snapshot::add_source(runtime::TypeIdentity type, std::shared_ptr<const void> source) {
  if (source_) panic("snapshots with multiple sources are not currently supported");
  type_ = type;
  source_ = std::move(source);
}

std::shared_ptr<const void> Snapshot::find(runtime::TypeIdentity type) const {
  if (source_ && type_ == type) return source_;
  return nullptr;
}

}  // namespace oskel::queries
