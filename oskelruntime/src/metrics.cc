/*
 * Holds the one set of runtime metrics of the process and turns its cells into descriptors for
 * readers. Each descriptor loads its cell when it is made, so a list of them is not one consistent
 * moment while other threads go on counting.
 */
#include "oskel/runtime/metrics.h"

namespace oskel::runtime {
namespace {

// Constant initialization makes the metrics usable from other units' static initializers.
constinit RuntimeMetrics g_metrics{};

// The result points into `s`. For " a b\n" it is "a b" (b = 1, e = 3, length 3); a blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string_view metric_kind_name(MetricKind kind) noexcept {
  switch (kind) {
    case MetricKind::kPoint: return "point";
    case MetricKind::kCounter: return "counter";
    case MetricKind::kGauge: return "gauge";
    case MetricKind::kMax: return "max";
  }
  // Reached just for a value outside the listed kinds.
  return "counter";
}

MetricDescriptor MetricCell::describe() const noexcept {
  return MetricDescriptor{name_, load(), kind_, trim(description_)};
}

RuntimeMetrics& RuntimeMetrics::get() noexcept { return g_metrics; }

std::vector<MetricDescriptor> RuntimeMetrics::descriptors() {
  const RuntimeMetrics& m = g_metrics;
  return {m.thread_pool_thread_start.describe(),       m.thread_pool_thread_deprioritize.describe(),
          m.thread_pool_run_enqueue.describe(),        m.thread_pool_item_panic.describe(),
          m.thread_pool_item_failed.describe(),        m.thread_pool_item_complete.describe(),
          m.thread_pool_idle_run_immediate.describe(), m.task_sample_canceled.describe(),
          m.memory_platform_limit_bytes.describe(),    m.memory_platform_total_bytes.describe(),
          m.memory_platform_sample_failed.describe()};
}

}  // namespace oskel::runtime
