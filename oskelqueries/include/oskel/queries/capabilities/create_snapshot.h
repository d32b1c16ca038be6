#pragma once

// The query engine's side of "create snapshot": fills the one `Snapshot` of a query's
// partitioned reads. `sys_storage` answers it with a read transaction of the store, begun when
// the snapshot is created and held until the last vertex that reads through it is gone.

#include "oskel/queries/exec/partition_select.h"
#include "oskel/runtime/capabilities/create_snapshot.h"
#include "oskel/std/error.h"

namespace oskel::queries {

class QueryCreateSnapshot : public runtime::CreateSnapshotOperations {
 public:
  // Adds the provider's source to `snapshot`; a failure leaves it unchanged. A snapshot that
  // already holds a source stops the program ("snapshots with multiple sources are not
  // currently supported").
  virtual Result<void> create(Snapshot& snapshot) const = 0;
};

}  // namespace oskel::queries
