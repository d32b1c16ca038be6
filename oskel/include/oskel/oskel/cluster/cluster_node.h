#pragma once

// The running node of a clustered store: its network runtime and the sending end of the stop
// signal of its network task, from a successful start until the first close. `sys_node` holds the
// handle and the cluster state and answers the namespace's close with `ClusterNodeHandle::close`.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "oskel/net/runtime.h"
#include "oskel/net/util/oneshot.h"
#include "oskel/oskel/cluster/cluster_state.h"
#include "oskel/runtime/namespace/object.h"

namespace oskel::cluster {

// How long a close waits for the network task to stop its services.
inline constexpr std::chrono::seconds kNetworkStopWait{30};

// Whether the network task still runs, and a wait for its end.
class NetworkTaskEnd {
 public:
  void finish();
  bool finished() const;
  // True when the task ended within `limit`.
  bool wait_for(std::chrono::nanoseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
};

class ClusterNodeHandle {
 public:
  ClusterNodeHandle(std::unique_ptr<net::NetRuntime> runtime, net::OneshotSender<bool> stop,
                    std::shared_ptr<NetworkTaskEnd> task_end);
  ClusterNodeHandle(const ClusterNodeHandle&) = delete;
  ClusterNodeHandle& operator=(const ClusterNodeHandle&) = delete;
  ~ClusterNodeHandle();

  // Stops the network: the first call signals the network task, waits at most 30 s for it to stop
  // its services (not at all when it has already ended) and shuts the runtime down; later calls
  // do nothing. Never called on a network thread.
  void close();
  bool is_closed() const;

 private:
  struct Running {
    std::unique_ptr<net::NetRuntime> runtime;
    net::OneshotSender<bool> stop;
  };
  mutable std::mutex mu_;
  std::optional<Running> running_;
  std::shared_ptr<NetworkTaskEnd> task_end_;
};

// `sys_node`, whose one capability is the close.
runtime::ObjectHandle make_sys_node(std::shared_ptr<ClusterState> state,
                                    std::shared_ptr<ClusterNodeHandle> node);

}  // namespace oskel::cluster
