#pragma once

// "track tasks": a shared handle on the execution context's task tracker, whose three operations
// register a task (`create_context`: "attempt to add multiple tasks with the same id", "the
// runtime has been shut down"), find one by id (`lookup`) and list the tracked ones (`list`).

#include <memory>
#include <string_view>

#include "oskel/runtime/namespace/capability.h"
#include "oskel/runtime/context.h"

namespace oskel::runtime {

struct TrackTasksCapability {
  static constexpr std::string_view kLabel = "track tasks";
  static constexpr std::string_view kTypeName =
      "oskelruntime::capabilities::track_tasks::TrackTasksCapability";
  using Input = NoInput;
  using Value = std::shared_ptr<TaskTracker>;
};

}  // namespace oskel::runtime
