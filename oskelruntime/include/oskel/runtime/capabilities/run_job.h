#pragma once

// "run jobs": schedules jobs on the job pile (the query job distributor and the procedures
// that fan work out find its single provider, `sys_jobs`).
//
// The operations take and return types of the query engine, which sits above this library: the
// value is an operations handle whose base is declared here; the engine's handle derives from it
// and adds the operations.

#include <memory>
#include <string_view>

#include "oskel/runtime/capabilities/gc.h"
#include "oskel/runtime/namespace/capability.h"

namespace oskel::runtime {

class RunJobOperations {
 public:
  virtual ~RunJobOperations() = default;
  // Two operations over the job pile; the first takes a list of jobs to schedule.
};

struct RunJobCapability {
  static constexpr std::string_view kLabel = "run jobs";
  static constexpr std::string_view kTypeName =
      "oskelqueries::capabilities::run_job::RunJobCapability";
  using Input = NoInput;
  using Value = std::unique_ptr<RunJobOperations>;
};

// The least the job pile (the query engine's) offers `sys_jobs`: a handle for each of the two
// capabilities it answers.
class JobPileSource {
 public:
  virtual ~JobPileSource() = default;
  virtual std::unique_ptr<RunJobOperations> run_jobs() const = 0;
  virtual std::unique_ptr<GcOperations> garbage_collect() const = 0;
};

}  // namespace oskel::runtime
