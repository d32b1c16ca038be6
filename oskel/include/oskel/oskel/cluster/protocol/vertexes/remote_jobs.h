#pragma once

// A follower's record of the jobs it runs parts of for its leader. Each job has one tracked task
// (named "remote job " and the job's `TaskId`), created when its first vertex arrives; every
// vertex of the job runs under it. A job whose task failed or was cancelled is reported to the
// leader in the next request's `failed_jobs` and removed after that exchange. The registry
// outlives connections: a reconnect keeps the jobs, and a connection's failure fails them all.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/std/u128.h"

namespace oskel::cluster::vertexes {

// "TaskId(" and the job id as a lower-case hyphenated UUID, then ")".
std::string task_id_debug(u128 job_id);

class RemoteJobRegistry {
 public:
  explicit RemoteJobRegistry(std::shared_ptr<runtime::TaskTracker> tracker)
      : tracker_(std::move(tracker)) {}
  RemoteJobRegistry(const RemoteJobRegistry&) = delete;
  RemoteJobRegistry& operator=(const RemoteJobRegistry&) = delete;

  // The job's task: the present entry unchanged (also when it has failed), else a new tracked
  // task with a new token; a refused registration inserts nothing.
  Result<runtime::RuntimeExecutionContext> get_or_create(u128 job_id);
  // The jobs whose task is cancelled or failed, in map order.
  std::vector<u128> failed_jobs() const;
  // Fails every job with `error` (a first failure stays) and clears its open flag; the entries
  // stay. Answers their task ids.
  std::vector<u128> cancel_all(const Error& error);
  // Fails each listed job this node runs with "remote vertex cancellation"; answers how many
  // (each counted as VERTEXES_CLIENT_TASK_CANCEL_BY_SERVER). Unknown ids are skipped.
  std::uint64_t cancel_inactive_jobs(std::span<const u128> inactive_jobs);
  // Removes each reported job, failing it with "local vertex cancellation" (its first failure
  // stays) and closing its task.
  void retire_reported_jobs(std::span<const u128> reported);

  bool contains(u128 job_id) const;
  std::size_t size() const;

 private:
  struct Entry {
    runtime::RuntimeExecutionContext task;
    bool open = true;
  };
  std::shared_ptr<runtime::TaskTracker> tracker_;
  mutable std::mutex mu_;
  boost::unordered_flat_map<u128, Entry, runtime::detail::U128Hash> jobs_;
};

}  // namespace oskel::cluster::vertexes
