/*
 * Edits the store parameters under a maintenance and a write transaction held together. begin
 * obtains both, set changes params_, and commit stores the result through the kernel and ends
 * both, while finish ends them without storing anything. completed_ makes the writer single-use:
 * after commit or finish, further set and commit calls fail with AlreadyComplete and finish does
 * nothing.
 */
#include "oskel/bytes/store/kernel/transactions/params_writer.h"

#include <utility>

#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {

// params_ reads from the member write_ because the argument has been moved from, so write_ must be
// declared before params_.
ParamsWriter::ParamsWriter(KernelMaintenanceTransaction maintenance, KernelWriteTransaction write)
    : maintenance_(std::move(maintenance)), write_(std::move(write)), params_(write_.params()) {}

ParamsWriter ParamsWriter::create(KernelMaintenanceTransaction maintenance,
                                  KernelWriteTransaction write) {
  StoreMetrics::get().params_write_begin.add();
  return ParamsWriter(std::move(maintenance), std::move(write));
}

Result<std::optional<ParamsWriter>, KernelError> ParamsWriter::begin(Kernel& kernel) {
  BeginMaintenance m = kernel.begin_maintenance();
  // Maintenance already in progress is not an error: the caller gets an empty optional and may try
  // later.
  if (m.in_progress()) return std::optional<ParamsWriter>();
  if (m.failed()) return fail(m.error());
  KernelMaintenanceTransaction maintenance = std::move(m).take();
  auto write = kernel.begin_write();
  if (!write) {
    // The maintenance transaction is already held at this point, so it has to be ended before the
    // write error is returned.
    maintenance.complete_locked();
    return fail(std::move(write).error());
  }
  return std::optional<ParamsWriter>(create(std::move(maintenance), std::move(*write)));
}

Result<void, ParamsWriteError> ParamsWriter::set(std::string_view name, const ParamValue& value) {
  if (completed_) return fail(ParamsWriteError(ParamsWriteError::Kind::AlreadyComplete));
  auto r = StoreParams::set_named(params_, name, value);
  if (!r) return fail(ParamsWriteError(ParamsWriteError::Kind::Invalid, r.error().to_error()));
  StoreMetrics::get().params_write_set_value.add();
  return {};
}

Result<void, ParamsWriteError> ParamsWriter::commit() {
  if (completed_) return fail(ParamsWriteError(ParamsWriteError::Kind::AlreadyComplete));
  // Set before the execution, so a commit that fails cannot be repeated on this writer.
  completed_ = true;
  Operations ops;
  ops.set_params(params_, true);
  Result<void, KernelError> executed;
  {
    // The inner block releases the kernel lock before the two transactions are completed.
    LockedKernel locked(*write_.kernel());
    executed = kernel_execute(locked, std::move(ops));
  }
  if (!executed) {
    return fail(ParamsWriteError(ParamsWriteError::Kind::CommitWrite, executed.error().to_error()));
  }
  write_.complete();
  maintenance_.complete_locked();
  StoreMetrics::get().params_write_commit.add();
  return {};
}

void ParamsWriter::finish() {
  if (completed_) return;
  completed_ = true;
  maintenance_.complete_locked();
  write_.complete();
}

}  // namespace oskel::bytes
