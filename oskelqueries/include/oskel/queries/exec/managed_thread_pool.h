#pragma once

// The managed thread pool: the threads that run query vertexes.
//
// Three groups of worker threads on the runtime thread pool: scheduling class 0 (tags "local",
// "v2", "sched_class_0"), scheduling class 1 (… "sched_class_1"), each of N threads (N the job
// pile's slot count), and the rest (tags "local", "v2"). An idle thread asks the job pile for a
// vertex its group's tags allow, with its own slot (thread index modulo N) first; when there is
// none, the pile keeps the thread's waker and the thread sleeps until the pile has work for it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oskel/queries/exec/job_pile.h"
#include "oskel/runtime/capabilities/run_managed_work.h"
#include "oskel/runtime/system/runtime_tables.h"
#include "oskel/runtime/thread_pool.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"

namespace oskel::queries {

inline constexpr ErrorDomain kManagedThreadPoolDomain{"managed thread pool",
                                                      ErrorCategory::kInvalidInput};

class ManagedThreadPoolError : public TableError<ManagedThreadPoolError> {
 public:
  enum class Kind : int { NoClassThreads };
  static constexpr const ErrorDomain& kDomain = kManagedThreadPoolDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"NoClassThreads", "cannot create a thread pool with 0 threads per scheduling class"},
  };
  static ManagedThreadPoolError no_class_threads() { return {Kind::NoClassThreads, {}}; }

 private:
  using TableError::TableError;
  friend TableError;
};

// Runs a vertex handed out to a managed thread (hands it to the vertex's runtime environment and
// completes its output with the outcome).
using VertexRunner = std::function<Result<void>(WorkItem)>;

struct ManagedThreadPoolOptions {
  // The host's worker-thread setting; absent: physical cores × 1.875.
  std::optional<std::uint64_t> worker_threads;
  // The one-byte flag of the host's limits record: lower the threads' priority.
  bool deprioritize = false;
};

// The thread count of each group.
struct ManagedGroupSizes {
  std::uint64_t class0 = 0;
  std::uint64_t class1 = 0;
  std::uint64_t other = 0;
  std::uint64_t total() const { return class0 + class1 + other; }
  friend bool operator==(const ManagedGroupSizes&, const ManagedGroupSizes&) = default;
};

// The total asked for: the setting, else physical cores × 1.875 truncated toward zero.
std::uint64_t managed_thread_total(std::optional<std::uint64_t> worker_threads,
                                   std::uint64_t physical_cores);
// N threads per scheduling class and the rest of the total (0 when the total is below 2N).
ManagedGroupSizes managed_group_sizes(std::uint64_t per_class, std::uint64_t total);

// The process-wide scheduling delay in milliseconds (set and reset by the cluster's follow
// procedure); every idle callback sleeps that long first while it is not zero.
void set_scheduling_delay_ms(std::uint64_t ms) noexcept;
std::uint64_t scheduling_delay_ms() noexcept;

// The "run" operations of the pool: submit a work item to a group whose tags suit it, and the
// idle threads per group.
class ManagedWorkOperations : public runtime::RunManagedWorkOperations {
 public:
  using runtime::RunManagedWorkOperations::submit;
  virtual Result<void> submit(const TextSet& requirements, runtime::WorkItem item) = 0;
  // One entry per group with idle threads: its tags and its idle count.
  virtual std::vector<std::pair<TextSet, std::uint64_t>> idle_capacity() const = 0;
};

class ManagedThreadPool final : public runtime::ManagedWorkSource,
                                public runtime::ManagedThreadPoolSource,
                                public std::enable_shared_from_this<ManagedThreadPool> {
 public:
  // Starts the three groups; sets MANAGED_THREAD_POOL_THREADS to the started thread count.
  static Result<std::shared_ptr<ManagedThreadPool>> create(const ManagedThreadPoolOptions& options,
                                                           JobPile pile,
                                                           std::uint64_t physical_cores,
                                                           VertexRunner runner);
  ~ManagedThreadPool() override;

  const std::map<std::uint64_t, TextSet>& group_tags() const noexcept { return *tags_; }
  std::uint64_t thread_count() const noexcept { return threads_->worker_count(); }
  runtime::ThreadPool& threads() noexcept { return *threads_; }
  const JobPile& pile() const noexcept { return pile_; }

  // ManagedWorkSource
  std::unique_ptr<runtime::RunManagedWorkOperations> run() const override;
  std::uint64_t available_parallelism() const override { return thread_count(); }
  // ManagedThreadPoolSource
  runtime::ManagedThreadMaps copy_thread_maps() const override;

  Result<void> submit(const TextSet& requirements, runtime::WorkItem item);
  // The same for requirements given as a list (duplicates allowed).
  Result<void> submit(std::span<const std::string> requirements, runtime::WorkItem item);
  std::vector<std::pair<TextSet, std::uint64_t>> idle_capacity() const;
  // Every distinct tag set of the groups with its idle threads, 0 included.
  std::vector<runtime::CapacityGroup> capacity_groups() const;

 private:
  ManagedThreadPool(JobPile pile, std::shared_ptr<const std::map<std::uint64_t, TextSet>> tags);

  JobPile pile_;
  std::shared_ptr<const std::map<std::uint64_t, TextSet>> tags_;
  // The groups as the thread pool takes them, built once from the tags, which never change.
  std::vector<runtime::GroupDescriptor> groups_;
  std::unique_ptr<runtime::ThreadPool> threads_;
};

}  // namespace oskel::queries
