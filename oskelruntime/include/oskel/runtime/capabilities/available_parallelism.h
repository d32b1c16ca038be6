#pragma once

// "get available parallelism": the parallelism the managed thread pool offers. Stores without
// worker threads have no provider, so the lookup fails there.

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"
#include <cstdint>

namespace oskel::runtime {

struct AvailableParallelism {
  std::uint64_t count = 0;
};

struct AvailableParallelismMetadata {
  static constexpr std::string_view kLabel = "get available parallelism";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::available_parallelism_metadata::AvailableParallelismMetadata";
  using Input = NoInput;
  using Value = AvailableParallelism;
};

}  // namespace oskel::runtime
