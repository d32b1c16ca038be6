#pragma once

// The leader's side of replication as the kernel keeps it: the store's replication group, which
// followers exchange snapshots with it, whether each has an exchange running, and the time-outs
// after which a silent follower is forgotten. It lives inside the kernel role and is guarded by
// the kernel's sync lock; only the exchange handles are shared beyond it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/bytes/store/kernel/file_id.h"

namespace oskel::bytes {

class ReplicationSnapshot;

// The 16-byte instance id of a cluster node (a follower, or the leader a follower knows).
using InstanceId = FileId;

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Shared between the leader model and the exchange that runs. Setting the cancelled flag under
// the handle's own lock tells the exchange to stop; the exchange reads it under the same lock.
class ExchangeHandle {
 public:
  // Holds the handle's lock for a caller that checks the flag and acts in one step.
  std::unique_lock<std::mutex> hold() const { return std::unique_lock(mu_); }
  bool cancelled_held(const std::unique_lock<std::mutex>&) const { return cancelled_; }

  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  void cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }

  // How far the exchange has got, in operations: the whole and what is still to do. Absent
  // until the exchange reports it; read under the handle's lock.
  struct Progress {
    std::uint64_t total_ops = 0;
    std::uint64_t remaining_ops = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  void set_progress(Progress progress) {
    std::lock_guard lock(mu_);
    progress_ = progress;
  }
  std::optional<Progress> progress() const {
    std::lock_guard lock(mu_);
    return progress_;
  }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::optional<Progress> progress_;
};

// What a follower last reported of itself at the end of an exchange: the numbers of the last
// snapshot it applied.
struct FollowerReport {
  std::uint64_t data_model = 0;
  std::uint64_t write_model = 0;
  friend bool operator==(const FollowerReport&, const FollowerReport&) = default;
};

struct FollowerEntry {
  // The running exchange, if any.
  std::shared_ptr<ExchangeHandle> active_exchange;
  InstanceId exchange_follower;
  WallTime exchange_started;
  WallTime first_recorded;
  // Absent until the follower reports at the end of an exchange.
  std::shared_ptr<const FollowerReport> last_report;
  std::optional<WallTime> reported_at;
  // When the exchange that produced the last report started.
  std::optional<WallTime> reported_exchange_started;
  // The leader's files as the last completed exchange brought the follower to them (their
  // numbers are the report's): what the next exchange builds an incremental manifest from.
  std::shared_ptr<const ReplicationSnapshot> last_snapshot;
};

// Follower ids come from peers: the table's hash is keyed by random values drawn per table.
struct SeededInstanceIdHash {
  std::uint64_t k0;
  std::uint64_t k1;
  SeededInstanceIdHash();
  std::size_t operator()(const InstanceId& id) const noexcept;
};

using FollowerTable = boost::unordered_flat_map<InstanceId, FollowerEntry, SeededInstanceIdHash>;

class LeaderModel {
 public:
  // The exchange a follower began: the shared handle, the follower and the start time.
  struct Exchange {
    std::shared_ptr<ExchangeHandle> handle;
    InstanceId follower;
    WallTime started;
  };

  // An empty follower table with fresh hashing keys and the sweep counter at 0.
  LeaderModel(FileId replication_group, std::chrono::seconds stale_timeout,
              std::chrono::seconds initial_timeout);
  LeaderModel(LeaderModel&&) = default;
  LeaderModel& operator=(LeaderModel&&) = default;

  // Begins an exchange for a follower without a live one (the caller swept the table and cleared
  // a cancelled handle first). An entry that still holds an active exchange stops the program
  // with "attempt to override active exchange for a follower".
  Exchange set_active_exchange(const InstanceId& follower) {
    return set_active_exchange(follower, WallClock::now());
  }
  Exchange set_active_exchange(const InstanceId& follower, WallTime now);

  // Clears the follower's active exchange when it is `handle`, and forgets its last sync (its
  // next exchange is a full sync); a follower without an entry gets an empty one.
  void abandon_exchange(const InstanceId& follower, const ExchangeHandle* handle,
                        WallTime now = WallClock::now());
  // Clears the follower's active exchange when it is `handle`; the last sync stays.
  void end_exchange(const InstanceId& follower, const ExchangeHandle* handle);

  // Swaps the follower table for an empty one, then cancels every former entry's active exchange
  // under its handle's lock, one at a time, and drops the entries.
  void cancel_exchanges();

  const FileId& replication_group() const { return replication_group_; }
  std::chrono::seconds stale_timeout() const { return stale_timeout_; }
  std::chrono::seconds initial_timeout() const { return initial_timeout_; }
  FollowerTable& followers() { return followers_; }
  const FollowerTable& followers() const { return followers_; }
  std::uint32_t sweep_counter() const { return sweep_counter_; }

 private:
  friend struct ExchangeRegistry;

  FileId replication_group_;
  FollowerTable followers_;
  std::chrono::seconds stale_timeout_;
  std::chrono::seconds initial_timeout_;
  std::uint32_t sweep_counter_ = 0;
};

// The cluster's bookkeeping of exchanges over the leader model.
struct ExchangeRegistry {
  // The sweep runs on the call that would take the counter above this.
  static constexpr std::uint32_t kSweepInterval = 533;

  // Counts the call; on every 534th it restarts the count and removes each follower whose last
  // report is older than the stale time-out or, never reported, whose first record is older than
  // the initial time-out (a clock that went back also removes it), cancelling a removed entry's
  // active exchange. Answers whether the sweep ran.
  static bool maybe_sweep(LeaderModel& model) { return maybe_sweep(model, WallClock::now()); }
  static bool maybe_sweep(LeaderModel& model, WallTime now);
};

}  // namespace oskel::bytes
