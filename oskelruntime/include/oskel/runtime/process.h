#pragma once

// Facts about this process from the operating system, and the limits the engine places on it.
//
// The store's memory limit: a store is opened with an optional configured limit; without one it
// uses the memory this process can have (the machine's physical memory, or the memory.max of
// the process's own cgroup v2 when that is lower). Linux gives an unprivileged process no way to
// cap its own working set, and the engine never moves its host process into another cgroup: a
// limit set on the `PlatformProcess` is recorded, published as MEMORY_PLATFORM_LIMIT_BYTES and
// enforced through the engine's own allocation accounts (the store sizes the working-set limit
// of its tasks from it). The cgroup's memory.max, where there is one, is reported beside it.
//
// Everything here that is only informative (memory totals, thread names, priority changes)
// never fails its caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "oskel/std/error.h"
#include "oskel/std/platform/thread.h"

namespace oskel::runtime {

// The memory limit of a store: `configured` when given, else the memory available to this
// process (physical memory, lowered to the cgroup's memory.max when there is one). Records the
// physical total in MEMORY_PLATFORM_TOTAL_BYTES. Never fails (an unknown total counts as 0).
std::uint64_t platform_memory_limit(std::optional<std::uint64_t> configured);

// One thread of this process: its kernel thread id and name (empty when it has none or it
// could not be read).
using NativeThread = platform::NativeThread;

// One walk over a snapshot of the process's threads, taken when the walk starts.
class NativeThreadIterator {
 public:
  explicit NativeThreadIterator(std::vector<NativeThread> snapshot)
      : threads_(std::move(snapshot)) {}

  // The next thread, or none at the end.
  std::optional<Result<NativeThread>> next();
  // Lower and upper bound of the items left: 0 and none (unknown).
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const { return {0, std::nullopt}; }
  // Skips up to `n` items; returns how many were skipped.
  std::size_t advance_by(std::size_t n);
  // Skips `n` items and returns the next.
  std::optional<Result<NativeThread>> nth(std::size_t n);

 private:
  std::vector<NativeThread> threads_;
  std::size_t pos_ = 0;
  bool exhausted_ = false;
};

// The platform process object, one per store.
class PlatformProcess {
 public:
  // A process object; with a limit, the limit is applied at once.
  static Result<std::unique_ptr<PlatformProcess>> open(std::optional<std::uint64_t> limit);

  virtual ~PlatformProcess() = default;

  // Records the process's memory limit (bytes) and publishes it as MEMORY_PLATFORM_LIMIT_BYTES.
  virtual Result<void> set_memory_limit(std::uint64_t limit) = 0;
  // Whether a non-zero limit has been set.
  virtual bool has_memory_limit() const = 0;
  // The threads of this process.
  virtual Result<NativeThreadIterator> native_threads() const = 0;

  // The limit set, when one is.
  virtual std::optional<std::uint64_t> memory_limit() const = 0;
  // The memory.max of this process's own cgroup v2, when it has one that is not "max".
  virtual std::optional<std::uint64_t> cgroup_memory_limit() const = 0;
};

// Lowers the calling thread's scheduling priority when it is at the normal level (and counts
// THREAD_POOL_THREAD_DEPRIORITIZE when it did); a thread at any other level, or whose level
// cannot be read, is left alone. Never fails.
void lower_thread_priority() noexcept;

}  // namespace oskel::runtime
