#pragma once

// Turning planned regions into a read plan without the files the live set holds in quarantine
// (a quarantine count over 2), before the consumer opens any file.
//
// A planned region is one region of one file; only its identity (file id, path, kind) is looked
// at, and the rest travels on unchanged. The regions are tested against the stable span table,
// a single region of another kind against its kind's table. Each test takes that table's lock
// for the one lookup, so a planner never holds two quarantine locks or one across the list.
//
// Nothing here fails: a quarantined file is left out, and a consumer with nothing left to read
// gets no plan at all rather than an empty one. A file quarantined after the plan was built is
// noticed by the read that meets its damage.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/bytes/store/kernel/live_set/live_set.h"
#include "oskel/bytes/store/kernel/live_set/quarantine.h"
#include "oskel/bytes/store/kernel/model/records.h"

namespace oskel::bytes {

// The quarantine key of a planned region: its file id, the hash of its path and its kind.
template <class Region>
QuarantineKey planned_region_key(const Region& r) {
  return QuarantineKey::make(r.file_id, r.path, r.schema);
}

// Whether a single region is quarantined, in the table of its own kind.
inline bool single_region_quarantined(LiveSet& live, const StableSpanModel& r) {
  LiveSet::StableSpanGuard guard = live.lock_stable_spans();
  return Quarantine::is_stable_span_quarantined(guard, live, r);
}
inline bool single_region_quarantined(LiveSet& live, const ColumnSpanModel& r) {
  LiveSet::ColumnSpanGuard guard = live.lock_column_spans();
  return Quarantine::is_quarantined(guard, live, r);
}
inline bool single_region_quarantined(LiveSet& live, const IngestBufModel& r) {
  return Quarantine::is_ingest_buf_quarantined(live, r);
}

// A planned region and the shared reference a reader may use with it (none when planned here).
template <class Region>
struct ReadPlanItem {
  Region region;
  std::shared_ptr<const void> shared;
};

// What a consumer plans to read: a list of regions, one single region, or both; with the
// consumer's own values, which pass into the plan unchanged.
template <class Region, class Single, class Caller>
struct PlannedReadSource {
  std::optional<std::vector<Region>> regions;
  std::optional<Single> single;
  Caller caller;

  static PlannedReadSource of_regions(std::vector<Region> list, Caller caller) {
    return {std::move(list), std::nullopt, std::move(caller)};
  }
  static PlannedReadSource of_single(Single one, Caller caller) {
    return {std::nullopt, std::move(one), std::move(caller)};
  }
  static PlannedReadSource of_both(std::vector<Region> list, Single one, Caller caller) {
    return {std::move(list), std::move(one), std::move(caller)};
  }
};

template <class Region, class Single, class Caller>
struct ReadPlan {
  std::optional<Single> single;
  std::vector<ReadPlanItem<Region>> items;
  Caller caller;
};

// The regions whose files are not quarantined, in input order; consumes the input.
template <class Region>
std::vector<ReadPlanItem<Region>> drop_quarantined_regions(std::vector<Region> regions,
                                                           LiveSet& live) {
  std::vector<ReadPlanItem<Region>> kept;
  kept.reserve(regions.size());
  for (Region& r : regions) {
    const QuarantineKey key = planned_region_key(r);
    bool quarantined;
    {
      LiveSet::StableSpanGuard guard = live.lock_stable_spans();
      quarantined = Quarantine::is_region_quarantined(guard, live, key);
    }
    if (!quarantined) kept.push_back({std::move(r), nullptr});
  }
  return kept;
}

// The read plan of `source`, or none when nothing is left to read; consumes the source. With
// both forms the plan is none only when the single region is quarantined and no region is left.
template <class Region, class Single, class Caller>
std::optional<ReadPlan<Region, Single, Caller>> plan_unquarantined_read(
    LiveSet& live, PlannedReadSource<Region, Single, Caller> source) {
  ReadPlan<Region, Single, Caller> plan{std::nullopt, {}, std::move(source.caller)};
  if (source.regions) plan.items = drop_quarantined_regions(std::move(*source.regions), live);
  if (source.single && !single_region_quarantined(live, *source.single))
    plan.single = std::move(source.single);
  if (!plan.single && plan.items.empty()) return std::nullopt;
  return plan;
}

}  // namespace oskel::bytes
