#pragma once

// The follower's side of replication as the kernel keeps it: which leader it follows, in which
// generation of that association, and the numbers of the last snapshot it applied. It lives
// inside the kernel role and is guarded by the kernel's sync lock.
//
// The generation rises whenever the association changes or is dropped, so a snapshot that began
// under an older association is refused when it is applied.

#include <cstdint>
#include <optional>

#include "oskel/bytes/store/kernel/file_id.h"
#include "oskel/bytes/store/replication/leader/leader_model.h"
#include "oskel/bytes/store/kernel/transactions/kernel_error.h"
#include "oskel/std/error.h"

namespace oskel::bytes {

enum class FollowerLeaderState : std::uint8_t {
  NoLeader,         // no leader known
  LeaderKnown,      // a leader is known, nothing applied from it yet
  SnapshotApplied,  // a snapshot of the known leader was applied
};

class FollowerModel {
 public:
  // No leader known, generation 0, nothing applied; the store's replication group when stored.
  explicit FollowerModel(std::optional<FileId> replication_group = std::nullopt)
      : replication_group_(replication_group) {}

  // Names the leader (or none). Naming none, naming a leader while none is known, or naming
  // another leader raises the generation by one and starts the association afresh; naming the
  // known leader again changes nothing. Answers whether the association changed.
  bool set_leader(std::optional<InstanceId> leader);

  // Accepts the numbers of an applied snapshot. Refuses another generation or another leader
  // with LeaderChanged and an unknown leader with NoLeader; refuses model numbers below the
  // applied ones with PreviousSnapshot, as they come from the peer. A replication group other
  // than the one held stops the program: the kernel refuses such a snapshot before it gets here.
  Result<void, KernelError> accept_snapshot(std::uint64_t generation,
                                            const FileId& replication_group,
                                            const InstanceId& leader, std::uint64_t data_model,
                                            std::uint64_t write_model);

  // The model-number part of accept_snapshot alone, so a snapshot from the past can be refused
  // before any of it is applied.
  Result<void, KernelError> check_model_numbers(std::uint64_t data_model,
                                                std::uint64_t write_model) const;

  // After a failed application: a known leader's association starts again one generation up with
  // nothing applied, so the rest of the running exchange is refused with LeaderChanged.
  void reset_association();

  FollowerLeaderState leader_state() const { return state_; }
  // The known leader (meaningful unless NoLeader).
  const InstanceId& leader() const { return leader_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t data_model() const { return data_model_; }
  std::uint64_t write_model() const { return write_model_; }
  const std::optional<FileId>& replication_group() const { return replication_group_; }

 private:
  FollowerLeaderState state_ = FollowerLeaderState::NoLeader;
  std::uint64_t data_model_ = 0;
  std::uint64_t write_model_ = 0;
  InstanceId leader_;
  std::uint64_t generation_ = 0;
  std::optional<FileId> replication_group_;
};

}  // namespace oskel::bytes
