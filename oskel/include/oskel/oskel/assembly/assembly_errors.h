#pragma once

// The errors of opening a store that no lower layer raises: the host environment cannot run the
// requested store.

#include <string>

#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::assembly {

inline constexpr ErrorDomain kAssemblyDomain{"store assembly", ErrorCategory::kInvalidInput};

class AssemblyError : public TableError<AssemblyError> {
 public:
  enum class Kind : int { ClusterNeedsWorkers, CloseFailed };
  static constexpr const ErrorDomain& kDomain = kAssemblyDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"ClusterNeedsWorkers", "clustered storage requires a multithreaded host environment"},
      {"CloseFailed", "{object} did not close cleanly", {"object"}},
  };
  static AssemblyError cluster_needs_workers() { return {Kind::ClusterNeedsWorkers, {}}; }
  // A store object whose close failed or missed its time limit.
  static AssemblyError close_failed(std::string object) {
    return {Kind::CloseFailed, {std::move(object)}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

}  // namespace oskel::assembly
