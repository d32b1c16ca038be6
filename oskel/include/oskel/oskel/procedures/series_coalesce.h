#pragma once

// Generation-0 coalescing of the metric series: the ingest buffers of the due ticks below the
// series high watermark become one column span (".cols"), written under a temporary name, synced,
// renamed to its final name with its directory synced, and only then recorded in the store's
// metadata in place of the buffers. A failure before the commit leaves the buffers in place and
// the temporary file removed, so no record is lost or doubled whenever the process stops.
//
// Force mode takes every tick below the bound; normal mode takes ticks in ascending order until
// their bytes reach the maximum span size and coalesces them only when one trigger holds (their
// bytes reach the target size, they cover the target number of ticks, the youngest buffer is
// dormant, or no buffer has a known age).

#include <cstdint>
#include <functional>
#include <optional>

#include "oskel/bytes/store/store.h"
#include "oskel/bytes/store/store_error.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::procedures {

struct SeriesGen0Options {
  // The current time in nanoseconds since 1970, for buffer ages; the system clock when empty.
  std::function<std::int64_t()> now_unix_ns;
};

// One generation-0 step up to `bound`: true when a run of ticks was coalesced. Errors are
// `MaintenanceAlreadyRunning`, `BeginTransaction` and `CoalesceSeries` around the cause.
Result<bool, bytes::StoreError> coalesce_series_gen0(bytes::Store& store, u128 bound, bool force,
                                                     const SeriesGen0Options& options = {});

// One generation-1 step: the first run of small adjacent column spans that is due becomes one
// span, its rows read back through the column store in id order and written anew; true when a
// run was coalesced. A run whose spans hold no row replaces them by nothing, so the next
// planning does not choose it again. The same crash safety as generation 0 holds.
Result<bool, bytes::StoreError> coalesce_series_gen1(bytes::Store& store);

}  // namespace oskel::procedures
