#pragma once

// The store parameter writer: changes the parameters on a working copy while it holds one running
// maintenance transaction and one write transaction, so that no other writer or maintenance can
// change the store underneath the change.

#include <optional>
#include <string_view>

#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/metadata/store_params.h"

namespace oskel::bytes {

class ParamsWriter {
 public:
  static constexpr std::string_view kLabel = "ParamsWriter";

  // Takes both transactions, copies the write transaction's parameters as the working copy and
  // counts PARAMS_WRITE_BEGIN.
  static ParamsWriter create(KernelMaintenanceTransaction maintenance,
                             KernelWriteTransaction write);
  // The parameter procedure's begin: the maintenance transaction first (none when another one is
  // in progress; its error ends it there), then the write transaction (on its failure the
  // maintenance transaction is completed and the error returned), then the writer.
  static Result<std::optional<ParamsWriter>, KernelError> begin(Kernel& kernel);

  ParamsWriter(ParamsWriter&&) noexcept = default;
  ParamsWriter& operator=(ParamsWriter&&) = delete;

  // Changes one parameter of the working copy by its readable name; counts PARAMS_WRITE_SET_VALUE
  // on success. A refused change is `Invalid` holding the `ParamError`, the copy unchanged;
  // `AlreadyComplete` once the writer has finished.
  Result<void, ParamsWriteError> set(std::string_view name, const ParamValue& value);
  // Executes the working copy as one checked parameter change under the sync lock, then completes
  // both transactions and counts PARAMS_WRITE_COMMIT. A refused or failed execution is
  // `CommitWrite` with the kernel's error (the transactions are completed when the writer is
  // dropped). Once a commit has been tried, every later call answers `AlreadyComplete`.
  Result<void, ParamsWriteError> commit();
  // Completes both transactions without committing the working copy; every later call answers
  // `AlreadyComplete`.
  void finish();

  const StoreParams& params() const { return params_; }
  std::string_view label() const { return kLabel; }
  bool completed() const { return completed_; }
  KernelMaintenanceTransaction& maintenance() { return maintenance_; }
  KernelWriteTransaction& write() { return write_; }

 private:
  ParamsWriter(KernelMaintenanceTransaction maintenance, KernelWriteTransaction write);

  KernelMaintenanceTransaction maintenance_;
  KernelWriteTransaction write_;
  StoreParams params_;
  bool completed_ = false;
};

}  // namespace oskel::bytes
