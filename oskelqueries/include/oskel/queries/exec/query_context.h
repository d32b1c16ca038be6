#pragma once

// The query context: what the start of a query hands to materialization and scheduling once the
// query is registered as a tracked task. It holds a strong handle to the store's namespace, the
// task's runtime execution context (its id, clock words and cancellation token) and, for a
// query that collects what its vertexes report, the shared list they append to.

#include <cstdint>
#include <memory>
#include <optional>

#include "oskel/runtime/context.h"
#include "oskel/runtime/diagnostics.h"
#include "oskel/runtime/namespace/namespace.h"

namespace oskel::queries {

struct QueryContext {
  runtime::NamespaceHandle ns;
  runtime::RuntimeExecutionContext task;
  // Present (and empty when the query starts) only for a query whose plan asks for it.
  std::shared_ptr<runtime::AnalyzerBuffer> shared_list;

  // The query clock that the task carries (word 0 says it is present, word 1 holds it): ticks
  // of 100 nanoseconds, the unit and epoch of the expression language's date-times.
  std::optional<std::uint64_t> clock() const {
    if (task->word0() == 0) return std::nullopt;
    return task->word1();
  }
};

}  // namespace oskel::queries
