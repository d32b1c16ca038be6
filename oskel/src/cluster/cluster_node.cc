/*
 * Stops a cluster node's network in an orderly way and exposes that through the sys_node object.
 * The network task marks its end in a NetworkTaskEnd; ClusterNodeHandle::close sends the stop
 * signal, waits a limited time for that mark and then destroys the runtime. Closing sys_node
 * through its close capability leads to the same method.
 */
#include "oskel/oskel/cluster/cluster_node.h"

#include <condition_variable>

#include "oskel/runtime/capabilities/close.h"
#include "oskel/runtime/namespace/capability.h"

namespace oskel::cluster {

// The flag is set under the mutex, so a waiter cannot test it and then miss the wake-up.
void NetworkTaskEnd::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool NetworkTaskEnd::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

// Returns true at once if the task has already ended, and false if the limit passes first.
bool NetworkTaskEnd::wait_for(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return finished_; });
}

ClusterNodeHandle::ClusterNodeHandle(std::unique_ptr<net::NetRuntime> runtime,
                                     net::OneshotSender<bool> stop,
                                     std::shared_ptr<NetworkTaskEnd> task_end)
    : running_(Running{std::move(runtime), std::move(stop)}), task_end_(std::move(task_end)) {}

ClusterNodeHandle::~ClusterNodeHandle() { close(); }

// May be called repeatedly: the first call empties running_ and later ones return. The lock is
// held to the end, so a concurrent caller returns only after the runtime is gone.
void ClusterNodeHandle::close() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  Running running = std::move(*running_);
  // Needed because a moved-from optional still counts as holding a value.
  running_.reset();
  // Read before the stop is sent; a task that has already ended needs no wait.
  const bool delivered = !task_end_->finished();
  running.stop.send(true);
  if (delivered) (void)task_end_->wait_for(kNetworkStopWait);
  // Stops the context and joins its threads; whatever still runs is dropped.
  running.runtime.reset();
}

bool ClusterNodeHandle::is_closed() const {
  std::lock_guard lock(mu_);
  return !running_.has_value();
}

namespace {

class NodeCloseOperations final : public runtime::CloseOperations {
 public:
  explicit NodeCloseOperations(std::shared_ptr<ClusterNodeHandle> node) : node_(std::move(node)) {}
  bool close() override {
    node_->close();
    return true;
  }
  bool close_within(std::chrono::nanoseconds) override { return close(); }

 private:
  std::shared_ptr<ClusterNodeHandle> node_;
};

class SysNode final : public runtime::Object {
 public:
  SysNode(std::shared_ptr<ClusterState> state, std::shared_ptr<ClusterNodeHandle> node)
      : state_(std::move(state)), node_(std::move(node)) {}
  runtime::TypeIdentity type_id() const override {
    return runtime::type_identity("oskel::cluster::SysNode");
  }
  std::string_view name() const override { return "sys_node"; }
  // Each request gets its own operations object, all sharing one node.
  void provide(runtime::CapabilityRequest& request) const override {
    request.provide<runtime::CloseCapability>([&] {
      return std::unique_ptr<runtime::CloseOperations>(
          std::make_unique<NodeCloseOperations>(node_));
    });
  }

 private:
  std::shared_ptr<ClusterState> state_;
  std::shared_ptr<ClusterNodeHandle> node_;
};

}  // namespace

runtime::ObjectHandle make_sys_node(std::shared_ptr<ClusterState> state,
                                    std::shared_ptr<ClusterNodeHandle> node) {
  return std::make_shared<const SysNode>(std::move(state), std::move(node));
}

}  // namespace oskel::cluster
