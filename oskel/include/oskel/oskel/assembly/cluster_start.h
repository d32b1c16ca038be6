#pragma once

// Starting a store's cluster node. The node, its network and its procedures belong to the
// cluster layer, which is not part of the engine yet: this is the least its callers need, the
// settings a clustered store is opened with and the handle the start returns. The start runs no
// network: it hands back handles that hold the settings, over which the cluster procedures and
// `sys_node` are registered.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskel/runtime/namespace/namespace.h"
#include "oskel/std/error.h"

namespace oskel::assembly {

// What a clustered store is opened with. The store's own path travels here, not in the options.
struct ClusterSettings {
  std::filesystem::path store_path;
  // The address this node listens on for the other nodes (may be empty).
  std::string listen_endpoint;
  // The PFX certificate that secures the listener, and its password; absent when not given.
  std::optional<std::filesystem::path> listen_pfx_path;
  std::optional<std::string> listen_pfx_password;
  // The shared key the nodes sign their connection handshake with (bytes, not text). A secret:
  // never logged or shown.
  std::vector<std::uint8_t> authentication_key;
  // What `sp_lead` makes the job pile wait before each partition job, in milliseconds.
  std::uint64_t leader_job_delay_ms = 0;
};

// The running node as `sys_node` holds it.
class ClusterNodeHandle {
 public:
  explicit ClusterNodeHandle(ClusterSettings settings) : settings_(std::move(settings)) {}
  const ClusterSettings& settings() const { return settings_; }

 private:
  ClusterSettings settings_;
};

// The node's control side, which the cluster procedures hold, with the value the start returns
// beside it (`sp_lead` holds both).
class ClusterControlHandle {
 public:
  explicit ClusterControlHandle(std::shared_ptr<const ClusterNodeHandle> node)
      : node_(std::move(node)) {}

 private:
  std::shared_ptr<const ClusterNodeHandle> node_;
};

struct ClusterHandle {
  std::shared_ptr<const ClusterNodeHandle> node;
  std::shared_ptr<const ClusterControlHandle> control;
  std::shared_ptr<const void> value;
};

// Starts the node of the store whose namespace is `ns`.
Result<ClusterHandle> start_cluster_network(runtime::Namespace& ns,
                                            const ClusterSettings& settings);

}  // namespace oskel::assembly
