#pragma once

// Planning a deletion of the event stream before any file is read: the caller's bounds are
// checked, moved to cut points of the stream model, and the result is divided into a queue of
// planned regions, each worked as a unit later. Per region the plan decides how the survivors
// are kept: the buffers of one tick are rewritten into a new ingest buffer, stable spans (with any
// buffers overlapping them) into new stable spans, and a whole stable span whose index set shows
// that no event can match is skipped and left unchanged.
//
// The queue is computed once, against the model the maintenance transaction sees at creation;
// each entry is divided again from the model of its own time when it is opened.
//
// Bounds come from queries and procedures, so bounds outside their limits (an exclusive start or
// an inclusive end at 2^128 - 1, an end below the start) are answered as error values and begin
// no deletion.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "oskel/bytes/store/stream/read/stream_read_plan.h"
#include "oskel/bytes/store/stream/stream_region.h"
#include "oskel/bytes/store/kernel/model/records.h"
#include "oskel/bytes/store/kernel/transactions/kernel.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

// How the survivors of a planned region are kept.
enum class PlannedRegionKind : std::uint8_t {
  // The ingest buffers of one tick; survivors go into a new ingest buffer.
  IngestBuf = 0,
  // One or more stable spans with any buffers overlapping them; survivors go into new spans.
  StableSpan = 1,
  // One whole stable span left unchanged: its index set rules out every event.
  Skip = 2,
};

// "IngestBuf", "StableSpan", "Skip".
const char* planned_region_kind_name(PlannedRegionKind kind);

// One entry of a deletion plan: [start, end) and how it is worked.
struct PlannedRegion {
  u128 start = 0;
  u128 end = 0;
  PlannedRegionKind kind = PlannedRegionKind::IngestBuf;

  // "PlannedRegion { start: 10, end: 20, kind: StableSpan }".
  std::string debug() const;
  friend bool operator==(const PlannedRegion&, const PlannedRegion&) = default;
};

// First in, first out, in ascending key order.
using PlannedRegions = std::deque<PlannedRegion>;

// The planned regions of `range` (already snapped to cut points) from the stream model of the
// transaction's view: one `IngestBuf` entry per tick with buffers; every span that needs
// rewriting as a `StableSpan` entry over its whole logical range, merged with a `StableSpan`
// entry just before it; a whole span whose index set answers no hit for `condition` as `Skip`.
// A span without an index set, with one that cannot be opened, or cut by a tick is rewritten;
// without a condition every span is rewritten. Counts STREAM_DELETER_STABLE_SPAN_NO_INDEX_SET,
// STREAM_DELETER_STABLE_SPAN_CORRUPTED_INDEX_SET and STREAM_DELETER_STABLE_SPAN_SKIP. Does not fail.
PlannedRegions plan_deletion_regions(const KernelMaintenanceTransaction& txn,
                                     const StreamRegionRange& range,
                                     const std::optional<IndexCondition>& condition);

// What creating a deletion settles before any file is read.
struct DeletionPlan {
  // The bounds exactly as the caller passed them.
  KeyBound start;
  KeyBound end;
  // Reported by storage reclamation once the deletion has finished: the snapped end when it
  // planned work, else the inclusive start (none when the start is unbounded); a deletion with
  // `end_upward` over a snapped range has none.
  std::optional<u128> result_key;
  PlannedRegions regions;
};

// Checks the bounds (refusals as in `ReadBoundsRange::checked`), snaps them on the stream model
// of the transaction's view (the start downward, the end upward when `end_upward`), plans the
// snapped range, sets the result key and counts STREAM_DELETER_BEGIN. Bounds that snap to no
// range give an empty plan. Refused bounds count nothing and begin no deletion.
Result<DeletionPlan, StreamPlanError> plan_stream_deletion(
    const KernelMaintenanceTransaction& txn, bool end_upward, KeyBound start, KeyBound end,
    const std::optional<IndexCondition>& condition);

}  // namespace oskel::bytes
