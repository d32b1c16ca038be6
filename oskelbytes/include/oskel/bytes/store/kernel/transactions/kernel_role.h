#pragma once

// The kernel's role in a cluster: the leader accepts writes and serves snapshots, a follower only
// takes replicated changes from its leader. Each role carries its replication model. Guarded by
// the kernel's sync lock, beside the kernel state.

#include <variant>

#include "oskel/bytes/store/replication/follower/follower_model.h"
#include "oskel/bytes/store/replication/leader/leader_model.h"

namespace oskel::bytes {

class Metadata;

class KernelRole {
 public:
  // A leader of no stored group with the default time-outs; the kernel sets its real role when
  // it is created.
  KernelRole()
      : value_(LeaderModel(FileId{}, std::chrono::seconds(300), std::chrono::seconds(3600))) {}
  static KernelRole leader(LeaderModel model) { return KernelRole(std::move(model)); }
  static KernelRole follower(FollowerModel model) { return KernelRole(std::move(model)); }

  bool is_leader() const { return std::holds_alternative<LeaderModel>(value_); }
  bool is_follower() const { return std::holds_alternative<FollowerModel>(value_); }
  // The role's model, or null for the other role.
  LeaderModel* leader() { return std::get_if<LeaderModel>(&value_); }
  const LeaderModel* leader() const { return std::get_if<LeaderModel>(&value_); }
  FollowerModel* follower() { return std::get_if<FollowerModel>(&value_); }
  const FollowerModel* follower() const { return std::get_if<FollowerModel>(&value_); }

  // On a leader: takes every follower entry out and cancels each active exchange. Nothing on a
  // follower.
  void cancel_exchanges() {
    if (LeaderModel* model = leader()) model->cancel_exchanges();
  }

 private:
  explicit KernelRole(LeaderModel model) : value_(std::move(model)) {}
  explicit KernelRole(FollowerModel model) : value_(std::move(model)) {}

  std::variant<LeaderModel, FollowerModel> value_;
};

// A leader model of `group` with the follower time-outs stored under "const-replstalesecs" and
// "const-replinitsecs" (300 and 3600 seconds when absent). A stored value that is not 4 bytes
// long stops the program with "invalid const value len".
LeaderModel new_leader_model(const FileId& group, const Metadata& md);

// The role a kernel starts in: a follower carrying the stored replication group, or a leader of
// the stored group (the nil group when none is stored).
KernelRole initial_role(const Metadata& md, bool follower);

}  // namespace oskel::bytes
