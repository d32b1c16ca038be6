/*
 * Computes the on-disk size of the tracked streams inside a read transaction, using that
 * transaction's model and write states.
 */
#include <utility>

#include "oskel/bytes/store/kernel/transactions/kernel.h"

namespace oskel::bytes {

Result<std::uint64_t, StoreError> Kernel::stream_size_on_disk(const TrackedSet* tracked) {
  auto read = this->read();
  if (!read) return fail(StoreError(StoreError::Kind::BeginTransaction, read.error().to_error()));
  auto total = Tracked::stream_size_on_disk(read->model(), read->write_states(), tracked);
  // The read is ended before the result is inspected, so a failed computation ends it too.
  read->complete();
  if (!total) {
    return fail(StoreError(StoreError::Kind::GetStreamSizeOnDisk, std::move(total).error()));
  }
  return *total;
}

}  // namespace oskel::bytes
