#pragma once

// Truncating the event stream: removing a range of event ids on tick boundaries without
// rewriting any event. Ingest buffers whose tick starts in the range and stable spans inside it
// are dropped; a span the range cuts at one end keeps its file and gets a narrower logical range.
// The whole change is one operation set inside the store's maintenance transaction; a failure
// before the commit leaves the model as it was (buffers already made read-only stay so).
//
// The bounds come from procedures, so bounds outside their limits are error values here, never a
// stop of the program.

#include <utility>
#include <vector>

#include "oskel/bytes/store/stream/truncate/truncate_on_tick.h"
#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::bytes {

ErrorCategory stream_truncate_error_category(int code);
inline constexpr ErrorDomain kStreamTruncateDomain{"stream truncate",
                                                   &stream_truncate_error_category};

class StreamTruncateError : public TableError<StreamTruncateError> {
 public:
  enum class Kind : int {
    InvalidRange,
    Truncate,
    EnsureReadOnly,
    InvalidBounds,
    BeginTransaction,
    MaintenanceAlreadyRunning,
    InsideStableSpan,
  };
  static constexpr const ErrorDomain& kDomain = kStreamTruncateDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidRange", "the truncate range is not aligned to tick boundaries"},
      {"Truncate", "error attempting to truncate the stream", {}, kCause},
      {"EnsureReadOnly", "error attempting to ensure ingest buffers are readonly", {}, kCause},
      {"InvalidBounds", "invalid truncate range bounds", {}, kCause},
      {"BeginTransaction", "error beginning a store maintenance transaction", {}, kCause},
      {"MaintenanceAlreadyRunning", "a maintenance operation is already running"},
      {"InsideStableSpan",
       "the truncate range lies strictly inside a stable span, which is never cut in two"},
  };

  explicit StreamTruncateError(Kind k) : TableError(k) {}
  StreamTruncateError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
  StreamTruncateError(Kind k, const KernelError& cause)
      : StreamTruncateError(k, cause.to_error()) {}
  StreamTruncateError(Kind k, const StreamPlanError& cause)
      : StreamTruncateError(k, cause.to_error()) {}
};

// The files a truncation drops or narrows.
using StreamTruncationWork = TruncationWork<StableSpanModel, StableSpanLogicalRange>;

// The work of truncating [range.start, range.end) from `model`: every buffer whose tick starts in
// the range and every span whose logical range overlaps it, cut by `truncate_stable_span_on_tick`
// on the grid of `tick_interval`.
StreamTruncationWork plan_stream_truncation(const StreamModel& model, u128 tick_interval,
                                            const StreamRegionRange& range);

// One operation set deleting the buffers and spans (each span with its index set) and shrinking
// the others, executed through the maintenance transaction. An empty set changes nothing; after a
// non-empty one the transaction's view is renewed so that it sees the new model.
Result<void, KernelError> commit_stream_truncation(KernelMaintenanceTransaction& txn,
                                                   StreamTruncationWork work);

class StreamTruncation {
 public:
  // One truncation in its own maintenance transaction: `BeginTransaction` when it cannot begin,
  // `MaintenanceAlreadyRunning` beside another one, `InvalidBounds` for bounds outside their
  // limits, `InvalidRange` for a bounded end off the tick grid (and for any range while a tick
  // interval of 0 leaves files without a grid), `InsideStableSpan` for a range strictly inside a
  // stable span, `Truncate` when the kernel refuses the set.
  // Counts STREAM_TRUNCATE_INGEST_BUF_REMOVE, _STABLE_SPAN_REMOVE and _STABLE_SPAN_RESIZE before
  // the commit and STREAM_TRUNCATE_COMPLETE after it.
  static Result<void, StreamTruncateError> run(Kernel& kernel, KeyBound start, KeyBound end);
};

}  // namespace oskel::bytes
