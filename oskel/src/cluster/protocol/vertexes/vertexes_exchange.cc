/*
 * Keeps the leader's set of a follower's files in step by sending changes instead of whole lists,
 * and translates capacity groups and features between the two sides. The follower diffs its
 * current list against the one it last reported, and the leader replays the resulting changes on
 * its set. Each diff builds on the one before, so the leader has to apply them once and in order.
 * The helpers also hold the rule that the "local" feature stays off the wire.
 */
#include "oskel/oskel/cluster/protocol/vertexes/vertexes_exchange.h"

#include <utility>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::cluster::vertexes {

namespace {

// Dropped by the sender in capacity_group_to_wire and refused by the receiver in
// remote_capacity_features.
constexpr std::string_view kLocalFeature = "local";

void count(runtime::EngineMetric metric) { runtime::EngineMetrics::cell(metric).increment(); }

}  // namespace

std::vector<AvailableFileChange> diff_available_files(ReportedFiles& reported,
                                                      std::span<const AvailableFile> current) {
  using Kind = AvailableFileChange::Kind;
  std::vector<AvailableFileChange> changes;
  // Empties `reported`, so the loop can refill it from `current`; what is left in `old` afterwards
  // has disappeared. With files 1 and 2 reported and 2 and 3 current, the result is Add 3, then
  // Remove 1. Ids in `current` must be unique, since a repeated one no longer finds its old entry
  // and counts as an Add.
  ReportedFiles old = std::exchange(reported, {});
  for (const AvailableFile& file : current) {
    reported.insert_or_assign(file.id, file);
    auto it = old.find(file.id);
    if (it == old.end()) {
      count(runtime::EngineMetric::kVertexesClientFileAdd);
      changes.push_back({Kind::Add, file});
      continue;
    }
    const bool changed =
        it->second.byte_range != file.byte_range || it->second.id_range != file.id_range;
    old.erase(it);
    if (changed) {
      count(runtime::EngineMetric::kVertexesClientFileUpdate);
      changes.push_back({Kind::Update, file});
    }
  }
  for (const auto& [id, file] : old) {
    count(runtime::EngineMetric::kVertexesClientFileRemove);
    changes.push_back({Kind::Remove, {id, std::nullopt, std::nullopt}});
  }
  return changes;
}

// Inactive jobs count as news too, so the client asks again without a pause after receiving them.
bool pause_after(const ReceiveVertexesResponse& response) {
  return response.vertexes.empty() && response.inactive_jobs.empty();
}

queries::FileDescription file_description(const AvailableFile& file) {
  queries::FileDescription d;
  if (file.id_range) {
    d.mask = ~u128{0};
    d.low = file.id_range->start;
    d.high = file.id_range->end;
  }
  if (file.byte_range) d.rows = queries::FileRowRange{file.byte_range->start, file.byte_range->end};
  return d;
}

// Stops at the first change the set refuses and leaves the earlier ones applied, so the set no
// longer matches either list after an error.
Result<void> apply_file_changes(queries::FileSet& files,
                                std::span<const AvailableFileChange> changes) {
  using Kind = AvailableFileChange::Kind;
  for (const AvailableFileChange& change : changes) {
    switch (change.kind) {
      case Kind::Add:
        count(runtime::EngineMetric::kVertexesServerFileAdd);
        OSKEL_TRY(files.insert(change.file.id, file_description(change.file)));
        break;
      case Kind::Update:
        count(runtime::EngineMetric::kVertexesServerFileUpdate);
        OSKEL_TRY(files.update(change.file.id, file_description(change.file)));
        break;
      case Kind::Remove:
        count(runtime::EngineMetric::kVertexesServerFileRemove);
        OSKEL_TRY(files.remove(change.file.id));
        break;
    }
  }
  return {};
}

Result<queries::TextSet> remote_capacity_features(std::span<const std::string> features) {
  queries::TextSet set;
  set.insert(std::string(queries::kRemoteRequirement));
  for (const std::string& f : features) {
    if (f == kLocalFeature) return fail(ClusterError::local_feature().to_error());
    set.insert(f);
  }
  return set;
}

AvailableCapacity capacity_group_to_wire(const runtime::CapacityGroup& group) {
  AvailableCapacity wire;
  wire.count = group.idle;
  for (const std::string& f : group.features) {
    if (f != kLocalFeature) wire.features.push_back(f);
  }
  return wire;
}

// A connection without an authenticated id is refused like one with a different id, and the error
// then shows 0 for it.
Result<void> check_request_peer(const ReceiveVertexesRequest& request,
                                const std::optional<u128>& authenticated) {
  if (!authenticated || *authenticated != request.instance_id) {
    return fail(
        ClusterError::foreign_instance(request.instance_id, authenticated.value_or(0)).to_error());
  }
  return {};
}

std::vector<std::string> local_run_requirements(std::span<const std::string> requirements) {
  std::vector<std::string> out;
  for (const std::string& r : requirements) {
    if (r != queries::kRemoteRequirement) out.push_back(r);
  }
  return out;
}

}  // namespace oskel::cluster::vertexes
