#pragma once

// The stored procedure `sp_run_gc`: runs one collection pass of every provider of "garbage
// collect" in the store's namespace.
//
// The object has no state of its own: its "exec" value is a conversion that only remembers
// whether it was converted. Converting it finds the providers (a lookup error is the call's
// error) and builds a run for the calling query's task. The run goes through the providers in
// order the first time it runs, checking the task's budget and cancellation before each one (a
// failure there ends the run at once with that error); a provider's error is kept and the next
// provider runs. With kept errors the run fails with "attempting to GC failed:\n" followed by
// each error's text and a line feed; otherwise it finishes without rows. Later runs do nothing.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/runtime/capabilities/answer_orders.h"
#include "oskel/runtime/capabilities/execute.h"
#include "oskel/runtime/capabilities/gc.h"
#include "oskel/runtime/context.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/runtime/namespace/object.h"
#include "oskel/runtime/task_context.h"
#include "oskel/std/error_table.h"

namespace oskel::runtime {

// The collectors' failures of a run, joined into one text; none is kept as a cause, and a
// collector's failure is not the caller's to act on, so the error is internal.
inline constexpr ErrorDomain kGcRunDomain{"gc run", ErrorCategory::kInternal};

class GcRunError : public TableError<GcRunError> {
 public:
  enum class Kind : int { CollectorsFailed };
  static constexpr const ErrorDomain& kDomain = kGcRunDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"CollectorsFailed", "attempting to GC failed:\n{failures}", {"failures"}},
  };
  // `failures`: each collector's message followed by a line feed.
  static GcRunError collectors_failed(std::string failures) {
    return {Kind::CollectorsFailed, {ErrorText{std::move(failures)}}};
  }

 private:
  friend TableError;
  using TableError::TableError;
};

class GcRun {
 public:
  GcRun(std::vector<std::unique_ptr<GcOperations>> providers, TaskExecutionContext task)
      : providers_(std::move(providers)), task_(std::move(task)) {}

  // The first run collects through every provider; later runs return success at once.
  Result<void> run();

 private:
  std::vector<std::unique_ptr<GcOperations>> providers_;
  TaskExecutionContext task_;
  bool ran_ = false;
};

class SpRunGcConversion final : public ExecuteConversion {
 public:
  // Consumes the conversion ("attempt to convert multiple times" the second time).
  Result<GcRun> convert(Namespace& ns, RuntimeExecutionContext runtime, const TaskDescriptor& task);
};

class SpRunGc final : public Object {
 public:
  static constexpr std::string_view kName = "sp_run_gc";
  static constexpr TypeIdentity kTypeId = type_identity("oskelruntime::system::SpRunGc");

  TypeIdentity type_id() const override { return kTypeId; }
  std::string_view name() const override { return kName; }
  // The signature: no arguments, no result columns.
  bool display(std::string& out) const override {
    out.append(kName).append("()");
    return true;
  }
  void provide(CapabilityRequest& request) const override;

  // The values this object builds (for provide_in_order).
  StoredProcedureMetadataValue build(std::type_identity<StoredProcedureMetadata>, NoInput) const {
    return *stored_procedure_metadata(kName);
  }
  std::unique_ptr<ExecuteConversion> build(std::type_identity<ExecuteCapability>, NoInput) const {
    return std::make_unique<SpRunGcConversion>();
  }
};

}  // namespace oskel::runtime
