#pragma once

// "garbage collect": an operations handle that runs one collection pass over its provider's
// state (the job pile answers it; `sp_run_gc` runs every provider).

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/std/error.h"

namespace oskel::runtime {

class GcOperations {
 public:
  virtual ~GcOperations() = default;
  // Runs one collection pass over the provider's state.
  virtual Result<void> collect() = 0;
};

struct GcCapability {
  static constexpr std::string_view kLabel = "garbage collect";
  static constexpr std::string_view kTypeName = "oskelruntime::capabilities::gc::GcCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<GcOperations>;
};

}  // namespace oskel::runtime
