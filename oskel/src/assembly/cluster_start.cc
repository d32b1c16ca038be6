#include "oskel/oskel/assembly/cluster_start.h"

namespace oskel::assembly {

Result<ClusterHandle> start_cluster_network(runtime::Namespace&, const ClusterSettings& settings) {
  auto node = std::make_shared<const ClusterNodeHandle>(settings);
  auto control = std::make_shared<const ClusterControlHandle>(node);
  return ClusterHandle{.node = node, .control = control, .value = nullptr};
}

}  // namespace oskel::assembly
