#pragma once

// Truncating the metric series: removing a range of ids on tick boundaries without rewriting any
// record, as the event stream's truncation does. Series buffers whose tick starts in the range
// and column spans inside it are dropped; a column span the range cuts at one end keeps its file
// and gets a narrower logical range. The change is one operation set inside the store's
// maintenance transaction.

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

ErrorCategory series_truncate_error_category(int code);
inline constexpr ErrorDomain kSeriesTruncateDomain{"series truncate",
                                                   &series_truncate_error_category};

class SeriesTruncateError : public TableError<SeriesTruncateError> {
 public:
  enum class Kind : int {
    InvalidRange,
    Truncate,
    EnsureReadOnly,
    InvalidBounds,
    BeginTransaction,
    MaintenanceAlreadyRunning,
    InsideColumnSpan,
  };
  static constexpr const ErrorDomain& kDomain = kSeriesTruncateDomain;
  static constexpr auto kCause = ErrorDebugForm::kCause;
  static constexpr ErrorVariant kVariants[] = {
      {"InvalidRange", "the truncate range is not aligned to tick boundaries"},
      {"Truncate", "error attempting to truncate the series", {}, kCause},
      {"EnsureReadOnly", "error attempting to ensure ingest buffers are readonly", {}, kCause},
      {"InvalidBounds", "invalid truncate range bounds", {}, kCause},
      {"BeginTransaction", "error beginning a store maintenance transaction", {}, kCause},
      {"MaintenanceAlreadyRunning", "a maintenance operation is already running"},
      {"InsideColumnSpan",
       "the truncate range lies strictly inside a column span, which is never cut in two"},
  };

  explicit SeriesTruncateError(Kind k) : TableError(k) {}
  SeriesTruncateError(Kind k, Error cause) : TableError(k, {}, std::move(cause)) {}
};

// The files a series truncation drops or narrows.
using SeriesTruncationWork = TruncationWork<ColumnSpanModel, ColumnSpanLogicalRange>;

// The work of truncating [range.start, range.end) from `model`: every series buffer whose tick
// starts in the range and every column span whose logical range overlaps it, cut by
// `truncate_stable_span_on_tick` on the grid of `tick_interval`.
SeriesTruncationWork plan_series_truncation(const SeriesModel& model, u128 tick_interval,
                                            const StreamRegionRange& range);

class SeriesTruncation {
 public:
  // One truncation in its own maintenance transaction, with the refusals of the stream's
  // (`BeginTransaction`, `MaintenanceAlreadyRunning`, `InvalidBounds`, `InvalidRange` for a
  // bound off the tick grid or any range over files while the interval is 0, `EnsureReadOnly`,
  // `Truncate`). Counts SERIES_TRUNCATE_INGEST_BUF_REMOVE, _COLUMN_SPAN_REMOVE and
  // _COLUMN_SPAN_RESIZE before the commit and SERIES_TRUNCATE_COMPLETE after it.
  static Result<void, SeriesTruncateError> run(Kernel& kernel, KeyBound start, KeyBound end);
};

}  // namespace oskel::bytes
