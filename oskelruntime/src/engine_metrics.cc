/*
 * Holds one process-wide instance of each of four metric groups and gives access to it, either as
 * a mutable reference for updates or as an array of descriptors built from its cells.
 */
#include "oskel/runtime/engine_metrics.h"

namespace oskel::runtime {
namespace {

// constinit makes the compiler reject these unless they are constant-initialized, so they are
// ready before any dynamic initializer runs, whatever the order of source files.
constinit EngineMetrics g_engine{};
constinit QueryMetrics g_query{};
constinit ColumnsMetrics g_columns{};
constinit NetworkMetrics g_network{};

template <std::size_t N>
std::array<MetricDescriptor, N> describe_all(const std::array<MetricCell, N>& cells) noexcept {
  std::array<MetricDescriptor, N> out;
  // Descriptor i belongs to cell i, so callers can rely on matching positions.
  for (std::size_t i = 0; i < N; ++i) out[i] = cells[i].describe();
  return out;
}

}  // namespace

EngineMetrics& EngineMetrics::get() noexcept { return g_engine; }
std::array<MetricDescriptor, EngineMetrics::kSize> EngineMetrics::descriptors() noexcept {
  return describe_all(g_engine.cells);
}

QueryMetrics& QueryMetrics::get() noexcept { return g_query; }
std::array<MetricDescriptor, QueryMetrics::kSize> QueryMetrics::descriptors() noexcept {
  return describe_all(g_query.cells);
}

ColumnsMetrics& ColumnsMetrics::get() noexcept { return g_columns; }
std::array<MetricDescriptor, ColumnsMetrics::kSize> ColumnsMetrics::descriptors() noexcept {
  return describe_all(g_columns.cells);
}

NetworkMetrics& NetworkMetrics::get() noexcept { return g_network; }
std::array<MetricDescriptor, NetworkMetrics::kSize> NetworkMetrics::descriptors() noexcept {
  return describe_all(g_network.cells);
}

}  // namespace oskel::runtime
