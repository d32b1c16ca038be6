#pragma once

// "delete": the only capability with an input: the planner's delete specification, from which
// the provider builds its three operations.
//
// The operations take and return types of the query engine, which sits above this library: the
// value is an operations handle whose base is declared here; the engine's handle derives from it
// and adds the operations.

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

class DeleteJsonRecordsOperations {
 public:
  virtual ~DeleteJsonRecordsOperations() = default;
  // Three operations, built from the delete specification.
};

// The planner's delete specification (the query engine's type derives from this base).
class DeleteSpecification {
 public:
  virtual ~DeleteSpecification() = default;
};

struct DeleteJsonRecordsCapability {
  static constexpr std::string_view kLabel = "delete";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::delete_json_records::DeleteJsonRecordsCapability";
  using Input = std::shared_ptr<const DeleteSpecification>;
  using Value = std::unique_ptr<DeleteJsonRecordsOperations>;
};

}  // namespace oskel::runtime
