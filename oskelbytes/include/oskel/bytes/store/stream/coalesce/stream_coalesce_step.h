#pragma once

// Event-stream coalescing as the store's maintenance runs it: each call takes the store's one
// maintenance transaction, coalesces inside it and completes it, or drops it uncompleted when the
// coalescing fails; a call meeting another maintenance fails with MaintenanceAlreadyRunning. A
// `store` without a trainer takes the store's own for the stream (`store_compression_stats`).

#include "oskel/bytes/store/stream/coalesce/stream_coalesce.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

// One coalescing step (`stream_coalesce_next`): true when it coalesced something, so that calling
// again may find more work. A kernel that refuses the transaction is BeginTransaction, a failed
// step CoalesceStream, both around their cause.
Result<bool, StoreError> coalesce_next_stream(Kernel& kernel, const StreamCoalesceStore& store);

// Everything of the event stream that can be coalesced, with force (`stream_coalesce_all`), in
// one maintenance transaction; errors as above.
Result<void, StoreError> coalesce_all_streams(Kernel& kernel, const StreamCoalesceStore& store);

}  // namespace oskel::bytes
