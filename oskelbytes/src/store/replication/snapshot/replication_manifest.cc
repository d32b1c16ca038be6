/*
 * Keeps the operations of a replication manifest in a growable ring buffer and turns a manifest
 * into its wire form. Operations enter at the tail and leave at the head. as_slices exposes the
 * live part in queue order, and the wire conversion copies through it, so building a wire manifest
 * leaves the queue as it was.
 */
#include "oskel/bytes/store/replication/snapshot/replication_manifest.h"

#include "oskel/std/panic.h"

namespace oskel::bytes {

void ManifestOperationQueue::push_back(ManifestOperation op) {
  // A full ring is unrolled while it grows, so the oldest element lands in slot 0 and head_ can
  // restart there. With four slots and head_ 3, the old slots 3, 0, 1, 2 become 0, 1, 2, 3 of
  // eight. The first push allocates four slots, which also keeps the modulo below from dividing by
  // zero.
  if (length_ == slots_.size()) {
    std::vector<std::optional<ManifestOperation>> grown(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < length_; ++i) {
      grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + length_) % slots_.size()] = std::move(op);
  ++length_;
}

std::optional<ManifestOperation> ManifestOperationQueue::pop_front() {
  if (length_ == 0) return std::nullopt;
  std::optional<ManifestOperation> out = std::move(slots_[head_]);
  // Moving out of an optional leaves it engaged, so the slot needs a reset to count as empty
  // again.
  slots_[head_].reset();
  head_ = (head_ + 1) % slots_.size();
  --length_;
  return out;
}

std::pair<std::span<const std::optional<ManifestOperation>>,
          std::span<const std::optional<ManifestOperation>>>
ManifestOperationQueue::as_slices() const noexcept {
  const std::span<const std::optional<ManifestOperation>> all(slots_);
  if (length_ == 0) return {all.first(0), all.first(0)};
  const std::size_t to_end = slots_.size() - head_;
  if (length_ <= to_end) return {all.subspan(head_, length_), all.first(0)};
  // The live part wraps here: with eight slots, head_ 6 and length_ 5, the first slice is slots 6
  // and 7 and the second is slots 0 to 2.
  return {all.subspan(head_), all.first(length_ - to_end)};
}

void copy_manifest_params(std::span<const ManifestParam> params, std::vector<ManifestParam>& out) {
  for (const ManifestParam& p : params) out.push_back(ManifestParam{p.name.copy(), p.value.copy()});
}

ManifestOperation manifest_operation_to_wire(const ManifestOperation& op) {
  // The operations hold plain values: the wire element is a copy of the same kind.
  return op;
}

std::vector<ManifestOperation> copy_manifest_ops(const ManifestOperationQueue& ops) {
  const auto [first, second] = ops.as_slices();
  std::vector<ManifestOperation> out;
  out.reserve(ops.size());
  for (const auto* part : {&first, &second}) {
    for (const auto& slot : *part) {
      if (!slot) panic("a queued manifest operation slot is empty");
      out.push_back(manifest_operation_to_wire(*slot));
    }
  }
  return out;
}

ReplicationManifestWire ReplicationManifest::to_wire() const {
  ReplicationManifestWire wire;
  wire.params.reserve(params.size());
  copy_manifest_params(params, wire.params);
  wire.ops = copy_manifest_ops(ops);
  wire.is_full_sync = is_full_sync;
  wire.from_snapshot = from_snapshot;
  wire.replication_group = replication_group;
  wire.cluster_generation = cluster_generation;
  wire.max_ingest_buf_ordering = max_ingest_buf_ordering;
  wire.leader = leader;
  wire.to_snapshot = to_snapshot;
  return wire;
}

ReplicationManifestWire ReplicationManifest::to_versioned_wire() const {
  ReplicationManifestWire wire = to_wire();
  wire.version = std::string(kReplicationManifestVersion);
  return wire;
}

}  // namespace oskel::bytes
