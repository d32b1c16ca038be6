/*
 * Finishes a follower's replication transaction. commit() applies the collected records to the
 * kernel and then completes the maintenance and write parts; if it fails or is never called, the
 * destructor completes them instead and counts the transaction as dirty.
 */
#include "oskel/bytes/store/replication/follower/follow_transaction.h"

#include <utility>

#include "oskel/bytes/store/store_metrics.h"
#include "oskel/std/platform/fs.h"

namespace oskel::bytes {

void FollowTransaction::complete() {
  completed_ = true;
  maintenance_.complete_locked();
  write_.complete();
}

FollowTransaction::~FollowTransaction() {
  if (completed_) return;
  complete();
  StoreMetrics::get().follow_transaction_dirty_complete.add();
}

Result<void, ReplicationFollowerError> FollowTransaction::commit() {
  using K = ReplicationFollowerError::Kind;
  if (committed_) return fail(ReplicationFollowerError(K::AlreadyComplete));
  // Set before any work, so a commit that fails cannot be tried again on the same transaction.
  committed_ = true;
  if (manifest_) {
    if (!manifest_->params.empty()) {
      // Named values are laid over a copy of the current parameters, so those the manifest does
      // not name keep their value.
      StoreParams params = write_.params();
      for (const auto& [name, value] : manifest_->params) {
        if (auto r = StoreParams::set_named(params, name, value); !r) {
          return fail(ReplicationFollowerError(K::SetParam, r.error().to_error()));
        }
      }
      AppliedReplicationRecord record;
      record.file = AppliedReplicationRecord::Params{params};
      applied_.push_back(std::move(record));
    }
    if (pending_operations_ != 0) return fail(ReplicationFollowerError(K::Incomplete));
    const FollowManifest& m = *manifest_;
    auto applied = write_.kernel()->apply_replication(
        follower_generation_, m.replication_group, m.cluster_generation, m.max_ingest_buf_ordering,
        m.leader, m.data_model, m.write_model, std::move(applied_));
    applied_.clear();
    if (!applied) return fail(ReplicationFollowerError(K::ApplySnapshot, applied.error()));
    // Reached only once the kernel has accepted the records; after a failure these lists and the
    // checkpoint are left as they were.
    written_files_.clear();
    open_files_.clear();
    if (checkpoint_) {
      // The path is moved out first because the reset destroys its owner, and the checkpoint
      // object is gone before its file is removed.
      const std::filesystem::path path = std::move(checkpoint_->path);
      checkpoint_.reset();
      (void)platform::remove_file(path);
    }
  }
  complete();
  StoreMetrics::get().replication_follower_commit.add();
  StoreMetrics::get().follow_transaction_complete.add();
  return {};
}

}  // namespace oskel::bytes
