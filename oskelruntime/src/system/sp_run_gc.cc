/*
 * Collects garbage through the providers of the GC capability in a namespace, once per run object.
 * `convert` gathers the providers and the task context that `run` then uses.
 */
#include "oskel/runtime/system/sp_run_gc.h"

namespace oskel::runtime {

Result<void> GcRun::run() {
  if (ran_) return {};
  // Set before the work, so a run that the budget check stopped is not repeated.
  ran_ = true;
  std::vector<Error> kept;
  for (auto& provider : providers_) {
    // A failed check ends the run at once and drops the errors kept so far, while a failed
    // collector lets the others go on.
    OSKEL_TRY(task_.check_budget());
    if (Result<void> r = provider->collect(); !r) kept.push_back(std::move(r).error());
  }
  if (kept.empty()) return {};
  std::string failures;
  // One message per line: "a" and "b" give "a\nb\n".
  for (const Error& e : kept) failures.append(e.message()).push_back('\n');
  return fail(GcRunError::collectors_failed(std::move(failures)).to_error());
}

Result<GcRun> SpRunGcConversion::convert(Namespace& ns, RuntimeExecutionContext runtime,
                                         const TaskDescriptor& task) {
  mark_converted();
  std::vector<std::unique_ptr<GcOperations>> providers = OSKEL_TRY(ns.providers<GcCapability>());
  return GcRun(std::move(providers), TaskExecutionContext(std::move(runtime), task));
}

void SpRunGc::provide(CapabilityRequest& request) const {
  provide_in_order<ImmediateProcedureCapabilities>(request, *this);
}

}  // namespace oskel::runtime
