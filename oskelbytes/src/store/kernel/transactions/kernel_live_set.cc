// The kernel's steps that reach into the live set of open files.

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"

namespace oskel::bytes {

namespace {

// Owns the record of removed files until run() sweeps it against the live set, so the sweep can
// happen later than the removal that produced the record.
class RemovedFilesRelease final : public ReleaseAction {
 public:
  explicit RemovedFilesRelease(RemovedFiles removed) : removed_(std::move(removed)) {}
  void run(LiveSet& live_set) override { removed_.sweep(live_set); }

 private:
  RemovedFiles removed_;
};

}  // namespace

// Returns a factory, not an action: each call takes over one record and wraps it in its own
// ReleaseAction.
RemovalRelease removal_sweep_release() {
  return [](RemovedFiles record) -> std::unique_ptr<ReleaseAction> {
    return std::make_unique<RemovedFilesRelease>(std::move(record));
  };
}

Result<void, KernelError> Kernel::close_live_set() {
  // A kernel without a live set has nothing to close, which counts as success. A failed close is
  // wrapped as CloseLiveSet, with the underlying error kept inside.
  if (!live_set_) return {};
  if (auto r = live_set_->close(); !r) {
    return fail(KernelError(KernelError::Kind::CloseLiveSet, r.error().to_error()));
  }
  return {};
}

void Kernel::make_ingest_bufs_read_only_locked(const std::vector<IngestBufModel>& bufs) {
  if (live_set_) live_set_->make_ingest_bufs_read_only(bufs);
}

void Kernel::make_open_ingest_bufs_read_only() {
  if (live_set_) live_set_->make_open_ingest_bufs_read_only();
}

}  // namespace oskel::bytes
