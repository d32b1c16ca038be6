#include "oskel/bytes/store/stream/delete/planned_region.h"

#include <utility>
#include <variant>

#include "oskel/bytes/persistent/stable_span/stable_span_frame.h"
#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/panic.h"

namespace oskel::bytes {

const char* planned_region_kind_name(PlannedRegionKind kind) {
  switch (kind) {
    case PlannedRegionKind::IngestBuf: return "IngestBuf";
    case PlannedRegionKind::StableSpan: return "StableSpan";
    case PlannedRegionKind::Skip: break;
  }
  return "Skip";
}

std::string PlannedRegion::debug() const {
  return "PlannedRegion { start: " + format_u128(start) + ", end: " + format_u128(end) +
         ", kind: " + planned_region_kind_name(kind) + " }";
}

namespace {

constexpr const char* kShrinking = "unexpected shrinking of region range";

void append(PlannedRegions& queue, PlannedRegion region) {
  const u128 end = region.end;
  queue.push_back(region);
  if (queue.empty()) panic("missing added planned region");
  if (queue.back().end < end) panic(kShrinking);
}

// A span to rewrite, over its whole logical range: it extends a `StableSpan` entry just before
// it (the gap between the two goes with them), else it starts a new one.
void add_stable_span(PlannedRegions& queue, const StableSpanModel& span) {
  const StableSpanLogicalRange& r = span.logical_range;
  if (!queue.empty() && queue.back().kind == PlannedRegionKind::StableSpan) {
    PlannedRegion& last = queue.back();
    if (r.end < last.end) panic(kShrinking);
    last.end = r.end;
    return;
  }
  append(queue, {r.start, r.end, PlannedRegionKind::StableSpan});
}

// Whether a whole span's index set rules out every event for `condition`. A span without an
// index set, or whose index set cannot be used, may hold a match.
bool index_rules_out(LiveSet* live, const StableSpanModel& span,
                     const std::optional<IndexCondition>& condition) {
  StoreMetrics& metrics = StoreMetrics::get();
  if (!span.index_set) {
    metrics.stream_deleter_stable_span_no_index_set.add();
    return false;
  }
  std::shared_ptr<const IndexSetHandle> handle;
  if (live != nullptr) {
    if (auto opened = live->open_index_set(*span.index_set)) {
      if (auto usable = LiveSet::refuse_quarantined(std::move(*opened)))
        handle = std::move(*usable);
    }
  }
  if (!handle || !handle->set) {
    metrics.stream_deleter_stable_span_corrupted_index_set.add();
    return false;
  }
  if (!condition) return false;
  IndexSetLookupContext ctx{handle->set.get(), span.file_size, 0, 0};
  const HitSelection hits = condition->evaluate(*handle->set, ctx);
  // A page map that does not describe this span's pages cannot be trusted: rewrite the span.
  const std::uint64_t pages = (span.file_size + kSpanPageSize - 1) / kSpanPageSize;
  if (hits.is_pages() && hits.map()->len() != pages) {
    metrics.stream_deleter_stable_span_corrupted_index_set.add();
    return false;
  }
  return hits.is_no_hits();
}

}  // namespace

PlannedRegions plan_deletion_regions(const KernelMaintenanceTransaction& txn,
                                     const StreamRegionRange& range,
                                     const std::optional<IndexCondition>& condition) {
  const KernelReadTransaction& view = txn.view();
  LiveSet* live = view.kernel() ? view.kernel()->live_set() : nullptr;
  PlannedRegions queue;
  for (const StreamRegion& region : view.model().stream.regions(range, false)) {
    if (!stream_region_meets(region.range.start, region.range.end, range.start, range.end)) {
      panic("iter spans only returns useful ranges (region range `" + region.range.text() +
            "` does not intersect source aligned range `" + range.text() + "`)");
    }
    if (const auto* tick = std::get_if<StreamRegionTick>(&region.source)) {
      // Two ticks never merge: each becomes a buffer of its own.
      if (tick->tick.bufs.empty()) continue;
      const u128 start = region.range.start;
      const u128 end = TickRange{start, tick->tick.bufs.front().tick_range.tick_interval}.end();
      append(queue, {start, end, PlannedRegionKind::IngestBuf});
      continue;
    }
    const StableSpanModel& span = *region.span();
    if (region.is_overlap() || !region.is_exact() || !index_rules_out(live, span, condition)) {
      add_stable_span(queue, span);
      continue;
    }
    StoreMetrics::get().stream_deleter_stable_span_skip.add();
    append(queue, {span.logical_range.start, span.logical_range.end, PlannedRegionKind::Skip});
  }
  return queue;
}

Result<DeletionPlan, StreamPlanError> plan_stream_deletion(
    const KernelMaintenanceTransaction& txn, bool end_upward, KeyBound start, KeyBound end,
    const std::optional<IndexCondition>& condition) {
  const auto checked = ReadBoundsRange{start, end}.checked();
  if (!checked) return std::unexpected(checked.error());
  const std::optional<u128> inclusive_start =
      start.kind == KeyBound::Kind::Unbounded ? std::nullopt : std::optional<u128>(checked->start);

  DeletionPlan plan;
  plan.start = start;
  plan.end = end;
  const std::optional<KeyRangeResult> snapped =
      txn.view().model().stream.snap_range(SnapBound{false, start}, SnapBound{end_upward, end});
  if (snapped) {
    plan.regions = plan_deletion_regions(txn, {snapped->start, snapped->end}, condition);
  }
  if (!snapped) {
    plan.result_key = inclusive_start;
  } else if (!end_upward) {
    plan.result_key = plan.regions.empty() ? inclusive_start : std::optional<u128>(snapped->end);
  }
  StoreMetrics::get().stream_deleter_begin.add();
  return plan;
}

}  // namespace oskel::bytes
