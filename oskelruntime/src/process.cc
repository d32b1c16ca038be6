/*
 * Picks the memory limit, walks a list of native threads, and implements the process interface on
 * top of the platform calls. Memory figures and lowered thread priorities are also recorded in the
 * global metrics.
 */
#include "oskel/runtime/process.h"

#include <algorithm>
#include <atomic>

#include "oskel/runtime/metrics.h"
#include "oskel/std/platform/process.h"

namespace oskel::runtime {

// A configured limit wins as given, even above the physical memory. Otherwise the smaller of
// cgroup and physical counts: 16 GiB with a cgroup of 4 gives 4, with one of 32 gives 16. A total
// of 0 counts as unknown and yields to the cgroup.
std::uint64_t platform_memory_limit(std::optional<std::uint64_t> configured) {
  const std::uint64_t total = platform::physical_memory_bytes();
  // Stored before the early return, so that the metric is set with a configured limit too.
  RuntimeMetrics::get().memory_platform_total_bytes.store(total);
  if (configured) return *configured;
  const std::optional<std::uint64_t> cgroup = platform::cgroup_memory_limit();
  if (cgroup && (*cgroup < total || total == 0)) return *cgroup;
  return total;
}

std::optional<Result<NativeThread>> NativeThreadIterator::next() {
  if (exhausted_) return std::nullopt;
  if (pos_ >= threads_.size()) {
    exhausted_ = true;
    threads_.clear();
    return std::nullopt;
  }
  return Result<NativeThread>(std::move(threads_[pos_++]));
}

// Returns less than `n` only when the list ends: with 3 threads left, a call with 5 returns 3.
std::size_t NativeThreadIterator::advance_by(std::size_t n) {
  std::size_t skipped = 0;
  while (skipped < n && next().has_value()) ++skipped;
  return skipped;
}

// Counts from zero and consumes what it passes, so `nth(0)` is `next()`.
std::optional<Result<NativeThread>> NativeThreadIterator::nth(std::size_t n) {
  if (advance_by(n) < n) return std::nullopt;
  return next();
}

namespace {

class LinuxProcess final : public PlatformProcess {
 public:
  Result<void> set_memory_limit(std::uint64_t limit) override {
    limit_.store(limit, std::memory_order_relaxed);
    RuntimeMetrics::get().memory_platform_limit_bytes.store(limit);
    return {};
  }

  bool has_memory_limit() const override { return limit_.load(std::memory_order_relaxed) != 0; }

  Result<NativeThreadIterator> native_threads() const override {
    auto threads = platform::list_process_threads();
    if (!threads) return fail(std::move(threads).error());
    return NativeThreadIterator(std::move(*threads));
  }

  std::optional<std::uint64_t> memory_limit() const override {
    const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
    if (limit == 0) return std::nullopt;
    return limit;
  }

  std::optional<std::uint64_t> cgroup_memory_limit() const override {
    return platform::cgroup_memory_limit();
  }

 private:
  // Zero means that no limit is set, so setting a limit of 0 reads back as none.
  std::atomic<std::uint64_t> limit_{0};
};

}  // namespace

Result<std::unique_ptr<PlatformProcess>> PlatformProcess::open(std::optional<std::uint64_t> limit) {
  auto process = std::make_unique<LinuxProcess>();
  if (limit) OSKEL_TRY(process->set_memory_limit(*limit));
  return std::unique_ptr<PlatformProcess>(std::move(process));
}

void lower_thread_priority() noexcept {
  // Counted only when the priority was really lowered.
  if (platform::lower_current_thread_priority()) {
    RuntimeMetrics::get().thread_pool_thread_deprioritize.increment();
  }
}

}  // namespace oskel::runtime
