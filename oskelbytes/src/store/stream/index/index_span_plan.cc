/*
 * Chooses the one span to index next. Spans without an index set come first, newest start first;
 * when there are none, the choice is the span whose set lacks the most declared indexes.
 * Quarantined spans are passed over in both rounds.
 */
#include "oskel/bytes/store/stream/index/index_span_plan.h"

#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/store_metrics.h"

namespace oskel::bytes {
namespace {

bool quarantined(LiveSet& live, const StableSpanModel& span) {
  auto guard = live.lock_stable_spans();
  return Quarantine::is_stable_span_quarantined(guard, live, span);
}

}  // namespace

Result<IndexSpanPlan, StreamIndexerError> plan_index_span(
    const KernelModel& model, LiveSet& live, std::span<const DeclaredIndex> declarations) {
  if (declarations.empty()) return IndexSpanPlan::nothing();
  const auto& spans = model.stream.spans().by_range();

  const StableSpanModel* newest = nullptr;
  for (const auto& [range, span] : spans) {
    if (span.index_set || quarantined(live, span)) continue;
    // With equal starts, the span met later in the walk wins.
    if (newest == nullptr || span.logical_range.start >= newest->logical_range.start)
      newest = &span;
  }
  if (newest != nullptr) {
    StoreMetrics::get().stream_indexer_begin_new.add();
    return IndexSpanPlan{*newest, IndexSpanPlan::Marker::New};
  }

  const StableSpanModel* best = nullptr;
  std::size_t best_missing = 0;
  std::optional<Error> open_error;
  for (const auto& [range, span] : spans) {
    if (span.logical_range.end < span.logical_range.start) continue;
    if (!span.index_set || quarantined(live, span)) continue;
    auto opened = live.open_index_set(*span.index_set);
    if (!opened) {
      // An index set that cannot be opened does not end the search. The last such error is kept
      // and reported only if no span is chosen.
      open_error = opened.error().to_error();
      continue;
    }
    // A set that is quarantined or has no handle counts as lacking every declared index.
    std::size_t missing = declarations.size();
    if (!opened->quarantined && opened->handle) {
      missing = 0;
      for (const DeclaredIndex& d : declarations)
        if (!opened->handle->set->contains(d.id)) ++missing;
    }
    if (missing == 0) continue;
    // With three declarations, a span lacking two beats a newer one lacking one; the start decides
    // only between equal counts.
    if (best == nullptr || missing > best_missing ||
        (missing == best_missing && span.logical_range.start >= best->logical_range.start)) {
      best = &span;
      best_missing = missing;
    }
  }
  if (best != nullptr) {
    StoreMetrics::get().stream_indexer_begin_outdated.add();
    return IndexSpanPlan{*best, IndexSpanPlan::Marker::Outdated};
  }
  if (open_error)
    return fail(
        StreamIndexerError::wrapping(StreamIndexerError::Kind::OpenIndex, std::move(*open_error)));
  return IndexSpanPlan::nothing();
}

}  // namespace oskel::bytes
