#pragma once

// "get declared indexes": reads the index declarations of the store's `sys_indexes` collection.
//
// The operations take and return types of the query engine, which sits above this library: the
// value is an operations handle whose base is declared here; the engine's handle derives from it
// and adds the operations.

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

class GetDeclaredIndexesOperations {
 public:
  virtual ~GetDeclaredIndexesOperations() = default;
  // One operation: read the declarations, with two 64-bit values from the caller that select
  // what is read.
};

struct GetDeclaredIndexesCapability {
  static constexpr std::string_view kLabel = "get declared indexes";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::get_declared_indexes::GetDeclaredIndexesCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<GetDeclaredIndexesOperations>;
};

}  // namespace oskel::runtime
