#pragma once

// "run": hands work to the managed thread pool (the cluster's client side).
//
// The operations take and return types of the query engine, which sits above this library: the
// value is an operations handle whose base is declared here; the engine's handle derives from it
// and adds the operations.

#include <cstdint>
#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

class RunManagedWorkOperations {
 public:
  virtual ~RunManagedWorkOperations() = default;
  // Two operations; the first fails with "the thread pool is not in a suitable state" when the
  // pool does not accept the work.
};

struct RunManagedWorkCapability {
  static constexpr std::string_view kLabel = "run";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::run_managed_work::RunManagedWorkCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<RunManagedWorkOperations>;
};

// The least the managed thread pool (the query engine's) offers `sys_thread_pool`: a "run"
// handle and its parallelism count.
class ManagedWorkSource {
 public:
  virtual ~ManagedWorkSource() = default;
  virtual std::unique_ptr<RunManagedWorkOperations> run() const = 0;
  virtual std::uint64_t available_parallelism() const = 0;
};

}  // namespace oskel::runtime
