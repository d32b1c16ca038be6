/*
 * Maps cluster error codes to categories, reaches the storage engine through a weak namespace
 * handle, and keeps the known node addresses and the current leader. Each setter changes the
 * membership under its mutex, returns early when nothing changed, and publishes an event only
 * after letting go of the lock, so a callback may read or change the membership itself. Events
 * pass through one queue that a single caller at a time delivers.
 */
#include "oskel/oskel/cluster/cluster_state.h"

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/oskel/tables/storage_tables_snapshot.h"

namespace oskel::cluster {

ErrorCategory cluster_error_category(int code) {
  using K = ClusterError::Kind;
  switch (static_cast<K>(code)) {
    case K::NodeArgument:
    case K::AddressArgument:
    case K::LeaderArgument:
    case K::EmptyKey: return ErrorCategory::kInvalidInput;
    case K::LeadershipChanged:
    case K::TimedOut:
    case K::ChannelClosed:
    case K::NotifyAvailability:
    case K::LocalFeature:
    case K::DuplicateIncomingEdge:
    case K::ReadyTwice:
    case K::BeginTwice:
    case K::EdgeOfAnotherTask:
    case K::RevokeActive:
    case K::RevokeTwice:
    case K::ReadyNotWaiting:
    case K::UnconvertibleInput:
    case K::LeadershipCancel:
    case K::OutputVertexGone:
    case K::UnsendablePartition:
    case K::UnsendableIndex:
    case K::SelfAddressUnknown:
    case K::PartitionFilesMissing:
    case K::NotLeading: return ErrorCategory::kInvalidOperation;
    case K::RemoteFailure:
    case K::NetworkCancel:
    case K::NodeDisappeared:
    case K::CommandsNotEnqueued:
    case K::MissingActiveEdge:
    case K::InvalidReadyResponse:
    case K::EdgeHeaderTooSmall:
    case K::EdgeFlags:
    case K::EdgeCountSize:
    case K::EdgeCountType:
    case K::EmptySparseRange:
    case K::UnsupportedCompression:
    case K::TerminatedEarly:
    case K::UnexpectedResponse:
    case K::PayloadTooLarge:
    case K::CorruptDeflate:
    case K::UnexpectedBinary:
    case K::ForeignInstance: return ErrorCategory::kIo;
    case K::RemoteVertexCancellation:
    case K::LocalVertexCancellation:
    case K::ReceivingOnClosedChannel:
    case K::SendingOnClosedChannel: return ErrorCategory::kCancelled;
    case K::NotStorageEngine:
    case K::Panicked: return ErrorCategory::kInternal;
  }
  // Reached when the code matches no case: the cast accepts any integer and the switch has no
  // default.
  return ErrorCategory::kInternal;
}

Result<std::shared_ptr<bytes::Store>> storage_engine_of(const runtime::WeakNamespace& weak) {
  runtime::NamespaceHandle ns = OSKEL_TRY(weak.upgrade());
  // The lookup runs in a lambda so that an early return from a failed step leaves only the lambda,
  // and the release below happens on failure as well as success. The object handle is gone by then
  // too.
  Result<std::shared_ptr<bytes::Store>> found = [&]() -> Result<std::shared_ptr<bytes::Store>> {
    const runtime::ObjectId id = OSKEL_TRY(ns->resolve_name(tables::SysStorage::kName));
    runtime::ObjectHandle object = OSKEL_TRY(ns->get(id));
    const auto* storage = dynamic_cast<const tables::SysStorage*>(object.get());
    if (storage == nullptr) return fail(ClusterError::not_storage_engine().to_error());
    return storage->store();
  }();
  // The last strong owner's release closes the namespace.
  ns.release();
  return found;
}

// The address string is never edited in place, since an upsert swaps in a new one, so a returned
// pointer stays readable after the lock is gone. Null means an unknown id.
std::shared_ptr<const std::string> ClusterState::node(u128 id) const {
  std::lock_guard lock(membership_mu_);
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

std::optional<u128> ClusterState::leader() const {
  std::lock_guard lock(membership_mu_);
  return leader_;
}

Result<bool> ClusterState::is_self_leader() const {
  // Fetched before the lock, so the namespace lookup and release do not run under the membership
  // mutex. Having no leader answers false, not an error.
  std::shared_ptr<bytes::Store> store = OSKEL_TRY(storage_engine());
  const u128 self = store->instance_id().to_u128();
  std::lock_guard lock(membership_mu_);
  return leader_.has_value() && *leader_ == self;
}

void ClusterState::upsert_node(u128 id, std::string address) {
  std::shared_ptr<const std::string> stored;
  {
    std::lock_guard lock(membership_mu_);
    auto it = nodes_.find(id);
    if (it != nodes_.end() && *it->second == address) return;
    stored = std::make_shared<const std::string>(std::move(address));
    if (it != nodes_.end()) {
      it->second = stored;
    } else {
      nodes_.emplace(id, stored);
    }
  }
  publish(kNodeUpsertedEvent, NodeEvent{NodeEvent::NodeUpserted{std::move(stored), id}});
}

void ClusterState::delete_node(u128 id) {
  {
    std::lock_guard lock(membership_mu_);
    // An unknown id publishes nothing. The leader is left as it is, even when it is the deleted
    // node.
    if (nodes_.erase(id) == 0) return;
  }
  publish(kNodeDeletedEvent, NodeEvent{NodeEvent::NodeDeleted{id}});
}

void ClusterState::set_leader(std::optional<u128> leader) {
  {
    std::lock_guard lock(membership_mu_);
    // Two empty values compare equal: going from none to 7, to 7 again, then to none publishes one
    // set and one cleared event.
    if (leader_ == leader) return;
    leader_ = leader;
  }
  if (leader) {
    publish(kLeaderSetEvent, NodeEvent{NodeEvent::LeaderSet{*leader}});
  } else {
    publish(kLeaderClearedEvent, NodeEvent{NodeEvent::LeaderCleared{}});
  }
}

void ClusterState::subscribe(std::uint64_t kind, NodeEventCallback callback) {
  std::lock_guard lock(subscriber_mu_);
  subscribers_[kind].push_back(std::move(callback));
}

void ClusterState::publish(std::uint64_t kind, NodeEvent event) {
  {
    std::lock_guard lock(event_mu_);
    queue_.emplace_back(kind, std::move(event));
    // This caller returns before its event is delivered. That also lets a callback publish: its
    // event joins the queue instead of recursing.
    if (delivering_) return;  // the running delivery hands it out
    delivering_ = true;
  }
  for (;;) {
    std::vector<std::pair<std::uint64_t, NodeEvent>> batch;
    {
      std::lock_guard lock(event_mu_);
      if (queue_.empty()) {
        // Cleared under the same lock as the emptiness check; otherwise an event queued between
        // the two would find a delivery running and be stranded.
        delivering_ = false;
        return;
      }
      batch.swap(queue_);
    }
    for (const auto& [k, e] : batch) {
      // Held while the callbacks run, so a callback must not subscribe.
      std::lock_guard lock(subscriber_mu_);
      const auto it = subscribers_.find(k);
      if (it == subscribers_.end()) continue;
      for (const NodeEventCallback& callback : it->second) callback(e);
    }
  }
}

}  // namespace oskel::cluster
