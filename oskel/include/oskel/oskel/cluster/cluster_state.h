#pragma once

// One node's view of its cluster: the table of known nodes with their addresses, the leader it
// follows (or itself), and the events that changes publish. The cluster procedures change it from
// query threads; the channel loops read it from the network threads. Nothing here is stored: a
// store opens with an empty table and no leader.
//
// Three mutexes, each held for one short step and never together: the membership mutex (the
// table and the leader), the event mutex (the queue of published events and the flag of a
// running delivery) and the subscriber mutex (the callbacks, held while one event's callbacks
// run). Events reach callbacks one at a time in publication order; a callback that publishes
// only queues its event.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/bytes/store/store.h"
#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::cluster {

// The event kinds, as published.
inline constexpr std::uint64_t kLeaderSetEvent = 4;
inline constexpr std::uint64_t kLeaderClearedEvent = 5;
inline constexpr std::uint64_t kNodeUpsertedEvent = 6;
inline constexpr std::uint64_t kNodeDeletedEvent = 7;

struct NodeEvent {
  struct LeaderSet {
    u128 id = 0;
  };
  struct LeaderCleared {};
  struct NodeUpserted {
    std::shared_ptr<const std::string> address;
    u128 id = 0;
  };
  struct NodeDeleted {
    u128 id = 0;
  };
  std::variant<LeaderSet, LeaderCleared, NodeUpserted, NodeDeleted> value;
};

using NodeEventCallback = std::function<void(const NodeEvent&)>;

// The store's storage engine through its namespace: `sys_storage`, which must be the storage
// table object ("the object is not an instance of `oskel::byte_storage::StorageEngine`").
Result<std::shared_ptr<bytes::Store>> storage_engine_of(const runtime::WeakNamespace& ns);

class ClusterState {
 public:
  explicit ClusterState(runtime::WeakNamespace ns) : ns_(std::move(ns)) {}
  ClusterState(const ClusterState&) = delete;
  ClusterState& operator=(const ClusterState&) = delete;

  const runtime::WeakNamespace& ns() const { return ns_; }
  Result<std::shared_ptr<bytes::Store>> storage_engine() const { return storage_engine_of(ns_); }

  // The address of a node, or none.
  std::shared_ptr<const std::string> node(u128 id) const;
  // A copy of the leader.
  std::optional<u128> leader() const;
  // Whether the leader is set and is this store (the storage engine's lookup error otherwise).
  Result<bool> is_self_leader() const;

  void upsert_node(u128 id, std::string address);
  void delete_node(u128 id);
  void set_leader(std::optional<u128> leader);

  void subscribe(std::uint64_t kind, NodeEventCallback callback);
  void publish(std::uint64_t kind, NodeEvent event);

 private:
  runtime::WeakNamespace ns_;

  mutable std::mutex membership_mu_;
  boost::unordered_flat_map<u128, std::shared_ptr<const std::string>,
                            runtime::namespace_detail::SeededHash>
      nodes_;
  std::optional<u128> leader_;

  std::mutex event_mu_;
  std::vector<std::pair<std::uint64_t, NodeEvent>> queue_;
  bool delivering_ = false;

  std::mutex subscriber_mu_;
  boost::unordered_flat_map<std::uint64_t, std::vector<NodeEventCallback>,
                            runtime::namespace_detail::SeededHash>
      subscribers_;
};

}  // namespace oskel::cluster
