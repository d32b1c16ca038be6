#pragma once

// "create snapshot": creates a storage snapshot for the given sources (the materializer and the
// cluster's snapshot client find its single provider, `sys_storage`).
//
// The operations take and return types of the query engine, which sits above this library: the
// value is an operations handle whose base is declared here; the engine's handle derives from it
// and adds the operations.

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

class CreateSnapshotOperations {
 public:
  virtual ~CreateSnapshotOperations() = default;
  // One operation: create a snapshot for the given sources ("snapshots with multiple sources are
  // not currently supported" for more than one).
};

struct CreateSnapshotCapability {
  static constexpr std::string_view kLabel = "create snapshot";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::create_snapshot::CreateSnapshotCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<CreateSnapshotOperations>;
};

}  // namespace oskel::runtime
