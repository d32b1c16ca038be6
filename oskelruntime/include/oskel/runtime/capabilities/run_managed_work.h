#pragma once

// "run": hands work to the managed thread pool (the cluster's client side).
//
// The operations take and return types of the query engine, which sits above this library: the
// value is an operations handle whose base is declared here; the engine's handle derives from it
// and adds the operations.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/thread_pool.h"
#include "oskel/std/error.h"

namespace oskel::runtime {

// The idle managed workers of one feature set.
struct CapacityGroup {
  std::vector<std::string> features;
  std::uint64_t idle = 0;
  friend bool operator==(const CapacityGroup&, const CapacityGroup&) = default;
};

class RunManagedWorkOperations {
 public:
  virtual ~RunManagedWorkOperations() = default;
  // Runs `work` on a managed worker whose features include every name of `required`; fails with
  // "the thread pool is not in a suitable state" when the pool does not accept the work.
  virtual Result<void> submit(std::span<const std::string> required, WorkItem work) = 0;
  // One group per distinct feature set of the managed workers, with its idle workers (0
  // included), in the pool's group order.
  virtual std::vector<CapacityGroup> capacity_groups() const = 0;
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
