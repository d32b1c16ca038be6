#pragma once

// "cache rowsets": an operations handle over the rowset cache (the operator linker's single
// provider lookup).

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

class CacheRowsetsOperations {
 public:
  virtual ~CacheRowsetsOperations() = default;
  // The rowset types are the rowset cache's (query engine); its handle derives from this base
  // and adds the two operations keyed by a computation key and a partition (two byte strings):
  // look up a cached rowset, and store one.
};

struct CacheRowsetsCapability {
  static constexpr std::string_view kLabel = "cache rowsets";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::cache_rowsets::CacheRowsetsCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<CacheRowsetsOperations>;
};

}  // namespace oskel::runtime
