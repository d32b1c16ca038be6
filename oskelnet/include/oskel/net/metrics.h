#pragma once

// The network metrics: the process-wide table of 23 cells that the runtime library holds for the
// transport (`NetworkMetrics`), counted here by position. Counting is one relaxed atomic addition
// on a constant-initialised cell: no lock, no allocation, and nothing to create first.

#include <array>
#include <cstddef>
#include <cstdint>

#include "oskel/runtime/engine_metrics.h"

namespace oskel::net {

using NetMetrics = runtime::NetworkMetrics;

// Positions in the table, in catalogue order.
enum class NetMetric : std::size_t {
  kIncomingSocketNotAccepted = 0,
  kIncomingSocketAccepted = 1,
  kIncomingNotEstablishedInvalidKey = 2,
  kIncomingNotEstablishedUnknownProtocol = 3,
  kIncomingNotEstablishedErr = 4,
  kIncomingNotEstablishedVersion = 5,
  kIncomingEstablished = 6,
  kIncomingCompleted = 7,
  kIncomingCompletedErr = 8,
  kBytesSent = 9,
  kBytesReceived = 10,
  kServiceRestartErr = 11,
  kServiceRestartPanic = 12,
  kTaskErr = 13,
  kTaskPanic = 14,
  kSendTimeout = 15,
  kSendErr = 16,
  kRecvTimeout = 17,
  kRecvErr = 18,
  kActiveInboundTransportConnections = 19,
  kActiveOutboundTransportConnections = 20,
  kWsPoisonSend = 21,
  kWsPoisonRecv = 22,
};

inline void count(NetMetric metric, std::uint64_t amount = 1) noexcept {
  NetMetrics::get().cells[static_cast<std::size_t>(metric)].add(amount);
}

inline std::uint64_t metric_value(NetMetric metric) noexcept {
  return NetMetrics::get().cells[static_cast<std::size_t>(metric)].load();
}

// The 23 descriptors with their values read now, in catalogue order.
inline std::array<runtime::MetricDescriptor, NetMetrics::kSize> net_metric_descriptors() noexcept {
  return NetMetrics::descriptors();
}

}  // namespace oskel::net
