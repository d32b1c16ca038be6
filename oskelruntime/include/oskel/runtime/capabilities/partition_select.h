#pragma once

// "partition records": splits an object's records into partitions over a storage snapshot and
// builds the record source of one partition (`stream`, `series`).
//
// The operations take and return types of the query engine, which sits above this library: the
// value is an operations handle whose base is declared here; the engine's handle derives from it
// and adds the operations.

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

class PartitionSelectOperations {
 public:
  virtual ~PartitionSelectOperations() = default;
  // Two operations: split into partitions for a partitioning request; build one partition's
  // record source. Both fail with "the snapshot doesn't include a source for the event stream"
  // (or "... for the metric series") when the snapshot lacks the object.
};

struct PartitionSelectCapability {
  static constexpr std::string_view kLabel = "partition records";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::partition_select::PartitionSelectCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<PartitionSelectOperations>;
};

}  // namespace oskel::runtime
