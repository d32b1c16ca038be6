#pragma once

// The errors of opening a store that no lower layer raises: the host environment cannot run the
// requested store.

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::assembly {

inline constexpr ErrorDomain kAssemblyDomain{"store assembly", ErrorCategory::kInvalidInput};

class AssemblyError : public TableError<AssemblyError> {
 public:
  enum class Kind : int { ClusterNeedsWorkers };
  static constexpr const ErrorDomain& kDomain = kAssemblyDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ClusterNeedsWorkers", "clustered storage requires a multithreaded host environment"},
  };
  static AssemblyError cluster_needs_workers() { return {Kind::ClusterNeedsWorkers, {}}; }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::assembly
