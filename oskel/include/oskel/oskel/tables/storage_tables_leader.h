#pragma once

// `sys_leader_state`: the replication state a leader keeps. The leader's own row comes first
// (`instance_id`, its 16-byte identifier read as a big-endian number, and `role` "leader", nothing
// else), then one row per follower it tracks, in its follower table's order:
//   instance_id, role "follower", is_up_to_date (the follower's last completed exchange reached
//   the leader's current model position), and five members null when there is no value:
//   time_since_completed_sync_started_millis, time_since_completed_sync_completed_millis,
//   time_since_active_sync_started_millis, total_active_sync_ops, remaining_active_sync_ops.
// A store that is not the leader has no rows (and no error).

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "oskel/bytes/store/replication/leader/leader_model.h"
#include "oskel/bytes/store/replication/leader/lead_transaction.h"
#include "oskel/oskel/tables/storage_tables.h"

namespace oskel::tables {

// What the leader holds of one follower, copied under the kernel's sync lock.
struct FollowerState {
  bytes::InstanceId instance_id;
  // The model position the follower reported at the end of its last completed exchange.
  std::shared_ptr<const bytes::FollowerReport> last_report;
  std::optional<bytes::WallTime> completed_started;
  std::optional<bytes::WallTime> completed_at;
  // The running exchange; its progress is read under its own lock, after the sync lock is gone.
  std::shared_ptr<bytes::ExchangeHandle> active_exchange;
  bytes::WallTime active_started;
};

// Under the kernel's sync lock: NotLeader "update_leader_state" when the kernel does not lead;
// otherwise sweeps the exchange registry (now and then) and copies every follower's state.
Result<std::vector<FollowerState>, bytes::KernelError> follower_states(bytes::Kernel& kernel);

// One entry of the leader's status queue, or the end marker.
struct ReplicationStatus {
  struct LeaderEntry {
    u128 instance_id = 0;
  };
  struct FollowerEntry {
    u128 instance_id = 0;
    bool is_up_to_date = false;
    std::optional<std::uint64_t> completed_started_millis;
    std::optional<std::uint64_t> completed_completed_millis;
    std::optional<std::uint64_t> active_started_millis;
    std::optional<std::uint64_t> total_active_ops;
    std::optional<std::uint64_t> remaining_active_ops;
  };
  std::variant<std::monostate, LeaderEntry, FollowerEntry> entry;

  // Appends the entry's row members; false (and nothing written) for the end marker.
  bool write_value(std::vector<Member>& members) const;
};

// Whole milliseconds from `since` to `now` (seconds × 1000 + nanoseconds ÷ 1,000,000); none when
// the clock went back past `since`.
std::optional<std::uint64_t> millis_since(bytes::WallTime since, bytes::WallTime now);

// The status entry of one follower against the leader's current model position.
ReplicationStatus follower_status(const FollowerState& state, const bytes::FollowerReport& leader,
                                  bytes::WallTime now);

// The leader's status queue over a lead read: the leader's entry first, then one per follower.
class LeaderStateReader {
 public:
  // None when the store is not the leader; BeginTransaction when the read cannot begin for another
  // reason; ReadLeaderState when the follower states cannot be collected.
  static Result<std::optional<LeaderStateReader>, bytes::StoreError> open(bytes::Store& store,
                                                                          bytes::WallTime now);

  // The next entry in queue order; the end marker once the queue is empty.
  ReplicationStatus next();
  // Ends the lead read; a second call is an error.
  Result<void> finish();

 private:
  explicit LeaderStateReader(bytes::LeadTransaction read) : read_(std::move(read)) {}

  bytes::LeadTransaction read_;
  std::deque<ReplicationStatus> queue_;
  bool finished_ = false;
};

Result<std::vector<Value>> sys_leader_state_rows(bytes::Store& store, bytes::WallTime now);
inline Result<std::vector<Value>> sys_leader_state_rows(bytes::Store& store) {
  return sys_leader_state_rows(store, bytes::WallClock::now());
}

struct SysLeaderStateTable {
  static constexpr std::string_view kName = "sys_leader_state";
  static constexpr std::string_view kTypeName = "oskel::tables::SysLeaderState";
  static constexpr std::array<std::string_view, 8> kColumns = {
      "instance_id",
      "role",
      "is_up_to_date",
      "time_since_completed_sync_started_millis",
      "time_since_completed_sync_completed_millis",
      "time_since_active_sync_started_millis",
      "total_active_sync_ops",
      "remaining_active_sync_ops"};
  using Capabilities = runtime::SystemTableCapabilities;
  StoreHandle store;
  Result<std::vector<Value>> rows() const { return sys_leader_state_rows(*store); }
};

using SysLeaderState = StorageRowsTable<SysLeaderStateTable>;

}  // namespace oskel::tables
