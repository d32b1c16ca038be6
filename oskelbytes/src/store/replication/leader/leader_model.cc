/*
 * Holds the leader's table of followers, hashed with random seeds, and the rules for starting,
 * ending, abandoning and expiring their exchanges. Each entry has at most one active exchange, a
 * shared handle that is cleared only when the caller passes that same handle back or when the
 * entry is cancelled. Expiry is driven by a count of calls, not by a timer. Nothing here takes a
 * lock; the methods of ReplicationLeader hold the kernel lock around their use of it.
 */
#include "oskel/bytes/store/replication/leader/leader_model.h"

#include <cstring>
#include <utility>
#include <vector>

#include "oskel/std/panic.h"
#include "oskel/std/platform/random.h"

namespace oskel::bytes {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Whether the time from `since` to `now` exceeds `limit`; a clock that went back counts as
// exceeded, as the elapsed time cannot be computed.
bool older_than(WallTime since, WallTime now, std::chrono::seconds limit) {
  if (now < since) return true;
  // Strictly greater: with a limit of 60 s, an age of exactly 60 s is not yet too old.
  return now - since > limit;
}

void cancel(FollowerEntry& entry) {
  // Cancelling comes before the reset because the running exchange shares this handle; dropping
  // the table's reference alone would not stop it.
  if (entry.active_exchange) entry.active_exchange->cancel();
  entry.active_exchange.reset();
  entry.last_report.reset();
  entry.last_snapshot.reset();
}

}  // namespace

SeededInstanceIdHash::SeededInstanceIdHash()
    : k0(platform::random_u64()), k1(platform::random_u64()) {}

// Mixes the first half of the id before the second joins, so the order of the halves matters. The
// keys are random per hasher, so separately built hashers disagree on the same id.
std::size_t SeededInstanceIdHash::operator()(const InstanceId& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<std::size_t>(mix(mix(a ^ k0) ^ b ^ k1));
}

LeaderModel::LeaderModel(FileId replication_group, std::chrono::seconds stale_timeout,
                         std::chrono::seconds initial_timeout)
    : replication_group_(replication_group),
      followers_(0, SeededInstanceIdHash()),
      stale_timeout_(stale_timeout),
      initial_timeout_(initial_timeout) {}

LeaderModel::Exchange LeaderModel::set_active_exchange(const InstanceId& follower, WallTime now) {
  auto handle = std::make_shared<ExchangeHandle>();
  auto it = followers_.find(follower);
  if (it != followers_.end()) {
    FollowerEntry& entry = it->second;
    // Panics even if the old exchange was cancelled, so the caller must clear such a handle first,
    // as begin_exchange does.
    if (entry.active_exchange) panic("attempt to override active exchange for a follower");
    entry.active_exchange = handle;
    entry.exchange_follower = follower;
    entry.exchange_started = now;
  } else {
    FollowerEntry entry;
    entry.active_exchange = handle;
    entry.exchange_follower = follower;
    entry.exchange_started = now;
    entry.first_recorded = now;
    followers_.emplace(follower, std::move(entry));
  }
  return {std::move(handle), follower, now};
}

// Clears the follower's report and snapshot even when the active handle is a different one, which
// itself stays. An unknown follower gets an empty entry dated now.
void LeaderModel::abandon_exchange(const InstanceId& follower, const ExchangeHandle* handle,
                                   WallTime now) {
  auto it = followers_.find(follower);
  if (it == followers_.end()) {
    FollowerEntry entry;
    entry.exchange_follower = follower;
    entry.first_recorded = now;
    followers_.emplace(follower, std::move(entry));
    return;
  }
  FollowerEntry& entry = it->second;
  if (entry.active_exchange.get() == handle) entry.active_exchange.reset();
  entry.last_report.reset();
  entry.last_snapshot.reset();
  // Without this time the sweep judges the entry by first_recorded and the initial timeout again.
  entry.reported_at.reset();
  entry.reported_exchange_started.reset();
}

void LeaderModel::end_exchange(const InstanceId& follower, const ExchangeHandle* handle) {
  auto it = followers_.find(follower);
  if (it == followers_.end()) return;
  if (it->second.active_exchange.get() == handle) it->second.active_exchange.reset();
}

void LeaderModel::cancel_exchanges() {
  FollowerTable former(0, SeededInstanceIdHash());
  former.swap(followers_);
  for (auto& [id, entry] : former) cancel(entry);
}

// Starting from a counter of 0 and with an interval of 3, three calls would only count and the
// fourth would sweep and reset the counter.
bool ExchangeRegistry::maybe_sweep(LeaderModel& model, WallTime now) {
  if (model.sweep_counter_ < kSweepInterval) {
    ++model.sweep_counter_;
    return false;
  }
  model.sweep_counter_ = 0;
  // Ids are gathered first because erasing inside the range loop would invalidate its iterator.
  std::vector<InstanceId> removed;
  for (const auto& [id, e] : model.followers_) {
    const bool stale = e.reported_at ? older_than(*e.reported_at, now, model.stale_timeout_)
                                     : older_than(e.first_recorded, now, model.initial_timeout_);
    if (stale) removed.push_back(id);
  }
  for (const InstanceId& id : removed) {
    auto it = model.followers_.find(id);
    cancel(it->second);
    model.followers_.erase(it);
  }
  return true;
}

}  // namespace oskel::bytes
