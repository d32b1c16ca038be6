/*
 * Produces replication rows, one for the leader and then one for each follower, when the store's
 * kernel is the leader. LeaderStateReader::open begins a lead transaction, copies the follower
 * states under the kernel lock, compares them with the leader's position and queues the results.
 * next() drains the queue, and finish() completes the transaction. sys_leader_state_rows makes
 * these calls in order and gives no rows on a store that is not the leader.
 */
#include "oskel/oskel/tables/storage_tables_leader.h"

#include <chrono>
#include <utility>

#include "oskel/bytes/store/open/store_open.h"
#include "oskel/oskel/tables/runtime_tables.h"

namespace oskel::tables {

using bytes::KernelError;
using bytes::StoreError;

// Copies what is needed out of the model while the kernel is locked, so that times and comparisons
// can be worked out after the lock is gone.
Result<std::vector<FollowerState>, KernelError> follower_states(bytes::Kernel& kernel) {
  bytes::LockedKernel locked(kernel);
  bytes::LeaderModel* model = locked->role.leader();
  if (model == nullptr) return fail(KernelError::not_leader("update_leader_state"));
  // Runs before the followers are read, so the copy reflects whatever the sweep changes.
  bytes::ExchangeRegistry::maybe_sweep(*model);
  std::vector<FollowerState> states;
  states.reserve(model->followers().size());
  for (const auto& [id, entry] : model->followers()) {
    FollowerState s;
    s.instance_id = id;
    s.last_report = entry.last_report;
    // Without a report the completed times stay unset and end up as null in the row.
    if (entry.last_report) {
      s.completed_started = entry.reported_exchange_started;
      s.completed_at = entry.reported_at;
    }
    s.active_exchange = entry.active_exchange;
    // Copied whether or not an exchange is active; follower_status reads it only when one is.
    s.active_started = entry.exchange_started;
    states.push_back(std::move(s));
  }
  return states;
}

// Whole milliseconds between two wall-clock times. A wall clock can be set back, so a `since`
// later than `now` gives no value instead of a huge unsigned number.
std::optional<std::uint64_t> millis_since(bytes::WallTime since, bytes::WallTime now) {
  if (now < since) return std::nullopt;
  const auto elapsed = now - since;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // For 2.7189 s this is 2 * 1000 plus 718900000 / 1000000, so 2718; the rest of a millisecond is
  // cut off.
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

ReplicationStatus follower_status(const FollowerState& state, const bytes::FollowerReport& leader,
                                  bytes::WallTime now) {
  ReplicationStatus::FollowerEntry f;
  f.instance_id = state.instance_id.to_u128();
  // The follower counts as up to date only when its whole report equals the leader's position. One
  // that has not reported does not.
  f.is_up_to_date = state.last_report != nullptr && *state.last_report == leader;
  if (state.completed_started) {
    f.completed_started_millis = millis_since(*state.completed_started, now);
  }
  if (state.completed_at) f.completed_completed_millis = millis_since(*state.completed_at, now);
  if (state.active_exchange) {
    f.active_started_millis = millis_since(state.active_started, now);
    // An active exchange may have no progress to give yet; its start time is then shown with both
    // operation counts null.
    if (auto progress = state.active_exchange->progress()) {
      f.total_active_ops = progress->total_ops;
      f.remaining_active_ops = progress->remaining_ops;
    }
  }
  return ReplicationStatus{f};
}

namespace {
// Keeps the member and writes null, so follower rows have the same members whatever is known about
// them.
Value optional_number(const std::optional<std::uint64_t>& v) {
  return v ? row_number(*v) : Value::null();
}
}  // namespace

// Returns false and adds nothing when the status is neither leader nor follower, which the row
// loop takes as the end.
bool ReplicationStatus::write_value(std::vector<Member>& members) const {
  if (const auto* leader = std::get_if<LeaderEntry>(&entry)) {
    members.push_back(row_member("instance_id", row_number(leader->instance_id)));
    members.push_back(row_member("role", Value::string("leader")));
    return true;
  }
  if (const auto* f = std::get_if<FollowerEntry>(&entry)) {
    members.push_back(row_member("instance_id", row_number(f->instance_id)));
    members.push_back(row_member("role", Value::string("follower")));
    members.push_back(row_member("is_up_to_date", Value::boolean(f->is_up_to_date)));
    members.push_back(row_member("time_since_completed_sync_started_millis",
                                 optional_number(f->completed_started_millis)));
    members.push_back(row_member("time_since_completed_sync_completed_millis",
                                 optional_number(f->completed_completed_millis)));
    members.push_back(row_member("time_since_active_sync_started_millis",
                                 optional_number(f->active_started_millis)));
    members.push_back(row_member("total_active_sync_ops", optional_number(f->total_active_ops)));
    members.push_back(
        row_member("remaining_active_sync_ops", optional_number(f->remaining_active_ops)));
    return true;
  }
  return false;
}

// Has three outcomes: a reader, an empty optional when this store is not the leader, and an error
// for anything else that goes wrong.
Result<std::optional<LeaderStateReader>, StoreError> LeaderStateReader::open(bytes::Store& store,
                                                                             bytes::WallTime now) {
  auto lead = bytes::LeadTransaction::begin(store.kernel());
  if (!lead) {
    if (lead.error().kind() == KernelError::Kind::NotLeader) return std::nullopt;
    return fail(StoreError(StoreError::Kind::BeginTransaction, std::move(lead).error().to_error()));
  }
  LeaderStateReader reader(std::move(*lead));
  // A store without resources still gets a leader row, with a default-built id.
  const bytes::InstanceId own =
      store.resources() ? store.resources()->instance_id : bytes::InstanceId{};
  reader.queue_.push_back(ReplicationStatus{ReplicationStatus::LeaderEntry{own.to_u128()}});
  // This takes the kernel lock on its own and checks the role again, so a role lost since the
  // transaction began would come back as an error and not as an empty result.
  auto followers = follower_states(store.kernel());
  if (!followers) {
    // The reader is not handed out on this path, so nobody could call finish() on it.
    reader.read_.complete();
    return fail(
        StoreError(StoreError::Kind::ReadLeaderState, std::move(followers).error().to_error()));
  }
  // The leader's current position: its model and write-state generations, the two numbers a
  // follower reports of the last snapshot it applied.
  const bytes::FollowerReport position{reader.read_.view().file_generation(),
                                       reader.read_.view().write_state_generation()};
  // One position and one `now` serve all followers, which keeps their rows comparable with each
  // other.
  for (const FollowerState& f : *followers) {
    reader.queue_.push_back(follower_status(f, position, now));
  }
  return std::optional<LeaderStateReader>(std::move(reader));
}

// Past the last entry it keeps returning a default status, so callers look at write_value and not
// at the queue.
ReplicationStatus LeaderStateReader::next() {
  if (queue_.empty()) return ReplicationStatus{};
  ReplicationStatus next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

// May be called once; a second call is an error and does not complete the transaction again.
Result<void> LeaderStateReader::finish() {
  if (finished_) return fail(StorageTableError::leader_state_finished().to_error());
  finished_ = true;
  read_.complete();
  return {};
}

Result<std::vector<Value>> sys_leader_state_rows(bytes::Store& store, bytes::WallTime now) {
  auto reader = LeaderStateReader::open(store, now);
  if (!reader) return fail(std::move(reader).error().to_error());
  std::vector<Value> rows;
  // A store that is not the leader answers with an empty table, not an error.
  if (!*reader) return rows;
  for (;;) {
    std::vector<Member> members;
    if (!(*reader)->next().write_value(members)) break;
    rows.push_back(row_object(std::move(members)));
  }
  OSKEL_TRY((*reader)->finish());
  return rows;
}

runtime::ObjectHandle make_sys_leader_state(StoreHandle store) {
  return std::make_shared<SysLeaderState>(SysLeaderStateTable{std::move(store)});
}

}  // namespace oskel::tables
