/*
 * Keeps one execution context per job id sent to this node, made on first request and shared by
 * later ones, with the map guarded by a single mutex. Cancelling fails a context and marks it
 * closed but leaves its entry, so failed_jobs can still find it; retire_reported_jobs is what
 * takes entries out.
 */
#include "oskel/oskel/cluster/protocol/vertexes/remote_jobs.h"

#include <array>
#include <utility>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/runtime/engine_metrics.h"
#include "oskel/std/hex.h"

namespace oskel::cluster::vertexes {

namespace {

Error remote_vertex_cancellation() {
  return ClusterError::of(ClusterError::Kind::RemoteVertexCancellation).to_error();
}
Error local_vertex_cancellation() {
  return ClusterError::of(ClusterError::Kind::LocalVertexCancellation).to_error();
}

}  // namespace

std::string task_id_debug(u128 job_id) {
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 16; ++i) {
    // Most significant byte first: i = 0 shifts by 120 and takes the top byte, i = 15 shifts by 0
    // and takes the lowest.
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(job_id >> (8 * (15 - i)));
  }
  return "TaskId(" + uuid_text(bytes) + ")";
}

Result<runtime::RuntimeExecutionContext> RemoteJobRegistry::get_or_create(u128 job_id) {
  std::lock_guard lock(mu_);
  // Vertexes of one job share a context, so failing it ends them together.
  if (auto it = jobs_.find(job_id); it != jobs_.end()) return it->second.task;
  runtime::RuntimeContextOptions options;
  options.description = "remote job " + task_id_debug(job_id);
  options.token = runtime::CancellationToken();
  runtime::RuntimeExecutionContext task = OSKEL_TRY(tracker_->create_context(std::move(options)));
  jobs_.emplace(job_id, Entry{task, true});
  return task;
}

std::vector<u128> RemoteJobRegistry::failed_jobs() const {
  std::vector<u128> ids;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : jobs_) {
    if (entry.task.check_canceled()) ids.push_back(id);
  }
  return ids;
}

std::vector<u128> RemoteJobRegistry::cancel_all(const Error& error) {
  std::vector<u128> ids;
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : jobs_) {
    (void)entry.task.fail(error);
    entry.open = false;
    ids.push_back(entry.task->task_id());
  }
  return ids;
}

std::uint64_t RemoteJobRegistry::cancel_inactive_jobs(std::span<const u128> inactive_jobs) {
  std::uint64_t n = 0;
  std::lock_guard lock(mu_);
  for (const u128 id : inactive_jobs) {
    auto it = jobs_.find(id);
    // An unknown id is skipped and not counted: of three ids with one unknown, the metric rises by
    // two and the result is 2.
    if (it == jobs_.end()) continue;
    runtime::EngineMetrics::cell(runtime::EngineMetric::kVertexesClientTaskCancelByServer)
        .increment();
    (void)it->second.task.fail(remote_vertex_cancellation());
    it->second.open = false;
    ++n;
  }
  return n;
}

void RemoteJobRegistry::retire_reported_jobs(std::span<const u128> reported) {
  std::vector<Entry> retired;
  {
    std::lock_guard lock(mu_);
    for (const u128 id : reported) {
      auto it = jobs_.find(id);
      if (it == jobs_.end()) continue;
      // Moved out before the erase, which would otherwise release the entry's handle while the
      // lock is held.
      retired.push_back(std::move(it->second));
      jobs_.erase(it);
    }
  }
  // The tracked tasks close as their last handles go, outside the lock.
  for (Entry& e : retired) {
    (void)e.task.fail(local_vertex_cancellation());
    e.open = false;
  }
}

bool RemoteJobRegistry::contains(u128 job_id) const {
  std::lock_guard lock(mu_);
  return jobs_.contains(job_id);
}

std::size_t RemoteJobRegistry::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace oskel::cluster::vertexes
