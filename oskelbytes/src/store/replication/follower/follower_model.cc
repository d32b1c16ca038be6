#include "oskel/bytes/store/replication/follower/follower_model.h"

#include <string>

#include "oskel/std/panic.h"
#include "oskel/std/u128.h"

namespace oskel::bytes {

bool FollowerModel::set_leader(std::optional<InstanceId> leader) {
  if (leader && state_ != FollowerLeaderState::NoLeader && *leader == leader_) return false;
  ++generation_;
  if (leader) {
    state_ = FollowerLeaderState::LeaderKnown;
    leader_ = *leader;
  } else {
    state_ = FollowerLeaderState::NoLeader;
  }
  return true;
}

Result<void, KernelError> FollowerModel::check_model_numbers(std::uint64_t data_model,
                                                             std::uint64_t write_model) const {
  if (state_ != FollowerLeaderState::SnapshotApplied) return {};
  if (data_model < data_model_) return fail(KernelError::previous_snapshot("data"));
  if (write_model < write_model_) return fail(KernelError::previous_snapshot("write"));
  return {};
}

Result<void, KernelError> FollowerModel::accept_snapshot(std::uint64_t generation,
                                                         const FileId& replication_group,
                                                         const InstanceId& leader,
                                                         std::uint64_t data_model,
                                                         std::uint64_t write_model) {
  if (replication_group_ && *replication_group_ != replication_group) {
    panic(
        "assertion `left == right` failed: attempt to replicate to a snapshot for a different "
        "replication group\n  left: " +
        format_u128(replication_group_->to_u128()) +
        "\n right: " + format_u128(replication_group.to_u128()));
  }
  if (generation != generation_) return fail(KernelError(KernelError::Kind::LeaderChanged));
  if (state_ == FollowerLeaderState::NoLeader)
    return fail(KernelError(KernelError::Kind::NoLeader));
  if (leader != leader_) return fail(KernelError(KernelError::Kind::LeaderChanged));
  OSKEL_TRY(check_model_numbers(data_model, write_model));
  replication_group_ = replication_group;
  state_ = FollowerLeaderState::SnapshotApplied;
  data_model_ = data_model;
  write_model_ = write_model;
  return {};
}

void FollowerModel::reset_association() {
  if (state_ == FollowerLeaderState::NoLeader) return;
  ++generation_;
  state_ = FollowerLeaderState::LeaderKnown;
}

}  // namespace oskel::bytes
