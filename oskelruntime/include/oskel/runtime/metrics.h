#pragma once

// Metric descriptors and the runtime library's own metrics.
//
// Each library of the engine keeps its metrics in static cells and lists them, in a fixed order,
// as `MetricDescriptor`s; the metric catalogue concatenates the lists of every library. Counters
// are atomic increments; point values are whole stores. Both are relaxed.

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace oskel::runtime {

enum class MetricKind : std::uint8_t { kPoint = 0, kCounter = 1, kGauge = 2, kMax = 3 };

// "point", "counter", "gauge", "max"
std::string_view metric_kind_name(MetricKind kind) noexcept;

// One listed metric: its name (upper case with underscores), its value at listing time, its kind
// and its one-sentence description.
struct MetricDescriptor {
  std::string_view name;
  std::uint64_t value = 0;
  MetricKind kind = MetricKind::kCounter;
  std::string_view description;

  friend bool operator==(const MetricDescriptor&, const MetricDescriptor&) = default;
};

// One metric's storage.
class MetricCell {
 public:
  constexpr MetricCell(std::string_view name, MetricKind kind, std::string_view description)
      : name_(name), description_(description), kind_(kind) {}

  void increment() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
  void add(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void store(std::uint64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }

  // The descriptor with the current value (description trimmed of surrounding white space).
  MetricDescriptor describe() const noexcept;

  std::string_view name() const noexcept { return name_; }
  MetricKind kind() const noexcept { return kind_; }

 private:
  std::string_view name_;
  std::string_view description_;
  MetricKind kind_;
  std::atomic<std::uint64_t> value_{0};
};

// The runtime library's metrics, in listing order.
struct RuntimeMetrics {
  MetricCell thread_pool_thread_start{"THREAD_POOL_THREAD_START", MetricKind::kCounter,
                                      "A thread pool thread was started."};
  MetricCell thread_pool_thread_deprioritize{"THREAD_POOL_THREAD_DEPRIORITIZE",
                                             MetricKind::kCounter,
                                             "A thread pool thread was deprioritized."};
  MetricCell thread_pool_run_enqueue{"THREAD_POOL_RUN_ENQUEUE", MetricKind::kCounter,
                                     "An item was directly added to the thread pool."};
  MetricCell thread_pool_item_panic{"THREAD_POOL_ITEM_PANIC", MetricKind::kCounter,
                                    "A work item run on the thread pool panicked."};
  MetricCell thread_pool_item_failed{"THREAD_POOL_ITEM_FAILED", MetricKind::kCounter,
                                     "A work item run on the thread pool failed."};
  MetricCell thread_pool_item_complete{"THREAD_POOL_ITEM_COMPLETE", MetricKind::kCounter,
                                       "A work item run on the thread pool was completed."};
  MetricCell thread_pool_idle_run_immediate{
      "THREAD_POOL_IDLE_RUN_IMMEDIATE", MetricKind::kCounter,
      "The thread pool idle callback ran and found waiting work immediately."};
  MetricCell task_sample_canceled{"TASK_SAMPLE_CANCELED", MetricKind::kCounter,
                                  "A worker thread observed a cancellation."};
  MetricCell memory_platform_limit_bytes{"MEMORY_PLATFORM_LIMIT_BYTES", MetricKind::kPoint,
                                         "Platform-specific system memory limit."};
  MetricCell memory_platform_total_bytes{"MEMORY_PLATFORM_TOTAL_BYTES", MetricKind::kPoint,
                                         "Platform-specific system memory total."};
  MetricCell memory_platform_sample_failed{"MEMORY_PLATFORM_SAMPLE_FAILED", MetricKind::kCounter,
                                           "Platform-specific memory sampling failed."};

  // The process-wide set.
  static RuntimeMetrics& get() noexcept;

  // The 11 descriptors with their current values, in the order above.
  static std::vector<MetricDescriptor> descriptors();
};

}  // namespace oskel::runtime
