#include "oskel/oskel/cluster/protocol/vertexes/remote_tasks.h"

#include <algorithm>
#include <utility>

#include "oskel/oskel/cluster/cluster_error.h"
#include "oskel/runtime/engine_metrics.h"

namespace oskel::cluster::vertexes {

std::shared_ptr<FollowerState> RemoteTaskRegistry::add_follower() {
  auto follower = std::make_shared<FollowerState>();
  std::lock_guard lock(mu_);
  std::erase_if(followers_, [](const std::weak_ptr<FollowerState>& f) { return f.expired(); });
  followers_.push_back(follower);
  return follower;
}

void RemoteTaskRegistry::register_task(FollowerState& follower, u128 target_node,
                                       const runtime::RuntimeExecutionContext& task,
                                       std::optional<u128> input_port) {
  const u128 id = task->task_id();
  auto add = [&](Entry& e) {
    if (input_port) {
      e.ports.push_back(*input_port);
      ports_[*input_port] = target_node;
    }
    follower.active_.insert(id);
  };
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      add(it->second);
      return;
    }
  }
  // The handle is made outside the registry's lock: it takes the context's own owner lock.
  runtime::OwnerHandle owner = task.add_owner(std::string(kRemoteTasksLabel));
  std::lock_guard lock(mu_);
  auto it = tasks_.try_emplace(id, Entry{task, std::move(owner), {}, true}).first;
  add(it->second);
}

std::optional<u128> RemoteTaskRegistry::node_of(u128 port) const {
  std::lock_guard lock(mu_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t RemoteTaskRegistry::fail_remote_tasks(FollowerState& follower,
                                                    std::span<const u128> failed_jobs) {
  std::vector<runtime::RuntimeExecutionContext> failed;
  {
    std::lock_guard lock(mu_);
    for (const u128 id : failed_jobs) {
      // Only work this peer was given: another peer's jobs and the leader's own queries are
      // not its to end.
      if (!follower.active_.contains(id)) continue;
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      failed.push_back(it->second.task);
    }
  }
  auto& counter =
      runtime::EngineMetrics::cell(runtime::EngineMetric::kVertexesServerTaskCancelByClient);
  for (const runtime::RuntimeExecutionContext& task : failed) {
    counter.increment();
    (void)task.fail(ClusterError::remote_failure().to_error());
  }
  return failed.size();
}

std::vector<u128> RemoteTaskRegistry::cancel_follower_tasks(FollowerState& follower,
                                                            const Error& error) {
  std::vector<u128> ids;
  std::vector<runtime::RuntimeExecutionContext> tasks;
  {
    std::lock_guard lock(mu_);
    ids.assign(follower.active_.begin(), follower.active_.end());
    follower.active_.clear();
    for (const u128 id : ids) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      it->second.open = false;
      tasks.push_back(it->second.task);
    }
  }
  for (const runtime::RuntimeExecutionContext& task : tasks) (void)task.fail(error);
  return ids;
}

std::vector<u128> RemoteTaskRegistry::take_inactive(FollowerState& follower) {
  std::vector<u128> ids;
  {
    std::lock_guard lock(follower.inactive_mu_);
    ids.assign(follower.inactive_.begin(), follower.inactive_.end());
    follower.inactive_.clear();
  }
  std::lock_guard lock(mu_);
  for (const u128 id : ids) follower.active_.erase(id);
  return ids;
}

void RemoteTaskRegistry::sweep() {
  std::vector<u128> removed;
  std::vector<Entry> dropped;
  std::vector<std::shared_ptr<FollowerState>> followers;
  {
    std::lock_guard lock(mu_);
    boost::unordered::erase_if(tasks_, [&](auto& entry) {
      // A task ends when its query is done with it: then only this entry's two handles (the
      // context and its label) hold it. Holding it on would keep the query's context alive for
      // ever and its followers' parts of it too, so that ends it here as well.
      const bool ended = entry.second.task.check_canceled().has_value() ||
                         entry.second.task.inner().use_count() <= 2;
      if (!ended) return false;
      for (const u128 port : entry.second.ports) ports_.erase(port);
      removed.push_back(entry.first);
      dropped.push_back(std::move(entry.second));
      return true;
    });
    if (removed.empty()) return;
    for (const auto& weak : followers_) {
      if (auto f = weak.lock()) followers.push_back(std::move(f));
    }
  }
  // The entries' handles are released outside the lock.
  dropped.clear();
  for (const auto& f : followers) {
    std::lock_guard lock(f->inactive_mu_);
    f->inactive_.insert(removed.begin(), removed.end());
  }
}

bool RemoteTaskRegistry::has_task(u128 task_id) const {
  std::lock_guard lock(mu_);
  return tasks_.contains(task_id);
}

std::size_t RemoteTaskRegistry::task_count() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace oskel::cluster::vertexes
