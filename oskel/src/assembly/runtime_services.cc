#include "oskel/oskel/assembly/runtime_services.h"

#include <utility>

#include "oskel/oskel/assembly/assembly_errors.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::assembly {
namespace {

// Indexes of the query engine's metric cells that the services set.
constexpr std::size_t kManagedThreadPoolThreads = 0;
constexpr std::size_t kJobPileAllowedConcurrentActiveJobs = 1;

class PileJobs final : public runtime::RunJobOperations {};

class PileGc final : public runtime::GcOperations {
 public:
  Result<void> collect() override { return {}; }
};

class PoolWork final : public runtime::RunManagedWorkOperations {};

class CacheOperations final : public runtime::CacheRowsetsOperations {};

runtime::ManagedThreadState managed_state(runtime::WorkerState state) {
  return state == runtime::WorkerState::kRunning ? runtime::ManagedThreadState::kBusy
                                                 : runtime::ManagedThreadState::kIdle;
}

}  // namespace

JobPile::JobPile(std::uint64_t max_active_jobs, std::chrono::nanoseconds queue_timeout)
    : max_active_jobs_(max_active_jobs), queue_timeout_(queue_timeout) {
  runtime::QueryMetrics::get().cells[kJobPileAllowedConcurrentActiveJobs].store(max_active_jobs);
}

std::unique_ptr<runtime::RunJobOperations> JobPile::run_jobs() const {
  return std::make_unique<PileJobs>();
}

std::unique_ptr<runtime::GcOperations> JobPile::garbage_collect() const {
  return std::make_unique<PileGc>();
}

std::string scheduling_class_name(std::uint32_t n) { return "sched_class_" + std::to_string(n); }

Result<std::shared_ptr<ManagedThreadPool>> ManagedThreadPool::create(
    std::shared_ptr<const JobPile> pile, std::uint64_t general_threads,
    bool lower_thread_priority) {
  const std::uint64_t per_class = pile->max_active_jobs();
  if (per_class == 0) return fail(AssemblyError::no_class_threads().to_error());
  runtime::ThreadPoolBuilder builder;
  std::vector<std::string> names;
  for (std::uint32_t n = 0; n < 2; ++n) {
    builder.add_group(static_cast<std::uint32_t>(per_class), lower_thread_priority);
    names.push_back(scheduling_class_name(n));
  }
  if (general_threads > 0) {
    builder.add_group(static_cast<std::uint32_t>(general_threads), lower_thread_priority);
    names.emplace_back("general");
  }
  std::unique_ptr<runtime::ThreadPool> threads = runtime::ThreadPool::spawn(std::move(builder));
  runtime::QueryMetrics::get().cells[kManagedThreadPoolThreads].store(threads->worker_count());
  return std::make_shared<ManagedThreadPool>(Passkey{}, std::move(pile), std::move(threads),
                                             std::move(names));
}

ManagedThreadPool::ManagedThreadPool(Passkey, std::shared_ptr<const JobPile> pile,
                                     std::unique_ptr<runtime::ThreadPool> pool,
                                     std::vector<std::string> group_names)
    : pile_(std::move(pile)), pool_(std::move(pool)), group_names_(std::move(group_names)) {}

runtime::ManagedThreadMaps ManagedThreadPool::copy_thread_maps() const {
  runtime::ManagedThreadMaps maps;
  for (const runtime::ThreadPool::WorkerInfo& worker : pool_->workers()) {
    maps.threads.push_back(runtime::ManagedThread{
        .thread_id = worker.index,
        .group_id = worker.group_id,
        .state = static_cast<std::uint8_t>(managed_state(worker.state)),
        .items_completed = 0,
    });
    maps.tags.emplace_back(worker.index,
                           std::vector<std::string>{group_names_.at(worker.group_id)});
  }
  return maps;
}

std::unique_ptr<runtime::RunManagedWorkOperations> ManagedThreadPool::run() const {
  return std::make_unique<PoolWork>();
}

std::unique_ptr<runtime::CacheRowsetsOperations> RowsetCache::operations() const {
  return std::make_unique<CacheOperations>();
}

}  // namespace oskel::assembly
