#include "oskel/queries/exec/job_pile.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "oskel/runtime/engine_metrics.h"
#include "oskel/runtime/errors.h"
#include "oskel/runtime/spin_lock.h"
#include "oskel/std/panic.h"
#include "oskel/std/platform/thread.h"

namespace oskel::queries {

namespace {

// Positions of the pile's cells in the query metric table.
constexpr std::size_t kAllowedActiveJobs = 1;
constexpr std::size_t kJobEnqueue = 2;
constexpr std::size_t kJobStart = 3;
constexpr std::size_t kJobComplete = 4;
constexpr std::size_t kJobVertexScheduled = 5;
constexpr std::size_t kJobTimeoutInQueue = 6;

runtime::MetricCell& metric(std::size_t position) {
  return runtime::QueryMetrics::get().cells[position];
}

bool covers(const TextSet& tags, const TextSet& requirements) {
  if (requirements.size() > tags.size()) return false;
  return std::all_of(requirements.begin(), requirements.end(),
                     [&](const std::string& r) { return tags.contains(r); });
}

bool is_cancelled(const Job& job) { return job.task() && job.task()->token().is_cancelled(); }

}  // namespace

// A caller that found nothing: how to wake it and what it can take.
struct ParkedCaller {
  std::uint64_t thread = 0;
  runtime::Waker waker;
  TextSet tags;
  FileSet files;
};

struct JobPileState {
  explicit JobPileState(std::uint64_t n) : slots(n) {}

  // Whether `vertex` waits for the vertex that consumes its output to be handed out.
  static bool blocked(const Job& job, const Result<VertexData>& vertex) {
    return vertex && vertex->output && !job.pending_ports_.empty() &&
           job.pending_ports_.contains(vertex->output->port);
  }

  // The number of vertexes at the front of `group` that no pending consumer holds back.
  static std::size_t runnable_run(const Job& job, const VertexGroup& group, std::size_t cap) {
    std::size_t n = 0;
    for (const auto& v : group.vertexes) {
      if (n == cap || blocked(job, v)) break;
      ++n;
    }
    return n;
  }

  // The queued vertexes of `job` that feed `port`, when each of them can run only on another
  // node (none runs here, whatever this node's threads are); 0 when any of them could.
  static std::uint64_t remote_only_producers(const Job& job, u128 port) {
    std::uint64_t n = 0;
    for (const VertexGroup& g : job.groups_) {
      for (const Result<VertexData>& v : g.vertexes) {
        if (!v || !v->output || v->output->port != port) continue;
        if (!g.requirements.contains(kRemoteRequirement)) return 0;
        ++n;
      }
    }
    return n;
  }

  static std::size_t runnable_count(const Job& job) {
    std::size_t n = 0;
    for (const VertexGroup& g : job.groups_) n += runnable_run(job, g, g.vertexes.size());
    return n;
  }

  static bool suits(const ParkedCaller& caller, const VertexGroup& group) {
    if (!covers(caller.tags, group.requirements)) return false;
    const auto& front = group.vertexes.front();
    return !front || !front->is_partitioned() || caller.files.satisfies(front->files);
  }

  // Moves into `out` up to `limit` parked callers that can take a runnable vertex of `job`, one
  // caller per runnable vertex. Returns true once nothing more can be chosen.
  bool pick_for_job(const Job& job, std::size_t& limit, std::vector<runtime::Waker>& out) {
    for (const VertexGroup& g : job.groups_) {
      if (g.vertexes.empty()) continue;
      const std::size_t run = runnable_run(job, g, limit);
      for (std::size_t k = 0; k < run; ++k) {
        auto it = std::find_if(parked.begin(), parked.end(),
                               [&](const ParkedCaller& c) { return suits(c, g); });
        if (it == parked.end()) break;
        out.push_back(std::move(it->waker));
        *it = std::move(parked.back());
        parked.pop_back();
        if (--limit == 0 || parked.empty()) return true;
      }
    }
    return false;
  }

  // The slots that a visit would refill: empty, handed out or cancelled.
  std::size_t free_slots() const {
    return static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), [](const Job& j) {
      return j.vertex_count_ == 0 || is_cancelled(j);
    }));
  }

  // Moves into `out` up to `limit` parked callers that can take a runnable vertex now: of the
  // active jobs, or of the queued jobs that visits would move into the free slots.
  void pick_wakes(std::size_t limit, std::vector<runtime::Waker>& out) {
    if (limit == 0 || parked.empty()) return;
    for (const Job& job : slots) {
      if (job.vertex_count_ > 0 && !is_cancelled(job) && pick_for_job(job, limit, out)) return;
    }
    const std::size_t entering = std::min(free_slots(), queue.size());
    for (std::size_t q = 0; q < entering; ++q) {
      if (pick_for_job(queue[q].job, limit, out)) return;
    }
  }

  void unregister(std::uint64_t thread) {
    auto it = std::find_if(parked.begin(), parked.end(),
                           [&](const ParkedCaller& c) { return c.thread == thread; });
    if (it == parked.end()) return;
    *it = std::move(parked.back());
    parked.pop_back();
  }

  // Every idle thread of the pool asks here when it runs out of work, often several at once;
  // the sections are short.
  runtime::SpinLock mutex;
  std::deque<QueuedJob> queue;
  std::vector<Job> slots;
  std::vector<ParkedCaller> parked;
  std::uint64_t cursor = 0;
  std::atomic<bool> remote_attached{false};
};

Job::Job(const runtime::RuntimeExecutionContext& task)
    : task_(task), owner_(task.add_owner(std::string(kJobPileOwner))) {}

void Job::add_vertex(Result<VertexData> vertex) {
  ++vertex_count_;
  if (vertex && vertex->input == VertexInputKind::kPort) pending_ports_.insert(vertex->input_port);
  if (!vertex) {
    if (groups_.empty()) groups_.emplace_back();
  } else if (groups_.empty() || groups_.back().requirements != vertex->requirements) {
    groups_.push_back(VertexGroup{vertex->requirements, {}});
  }
  groups_.back().vertexes.push_back(std::move(vertex));
}

bool job_start_timeout(const QueuedJob& queued, std::chrono::steady_clock::time_point now,
                       QueueTimeout timeout) {
  using namespace std::chrono;
  const nanoseconds waited =
      now > queued.enqueued ? duration_cast<nanoseconds>(now - queued.enqueued) : nanoseconds(0);
  const auto waited_seconds = static_cast<std::uint64_t>(waited.count() / 1'000'000'000);
  const auto waited_nanos = static_cast<std::uint32_t>(waited.count() % 1'000'000'000);
  if (waited_seconds < timeout.seconds ||
      (waited_seconds == timeout.seconds && waited_nanos <= timeout.nanoseconds)) {
    return false;
  }
  metric(kJobTimeoutInQueue).increment();
  if (queued.job.task()) queued.job.task()->fail(JobPileError::timed_out().to_error());
  return true;
}

JobPile::JobPile(std::uint64_t slots, QueueTimeout timeout)
    : slots_(slots), state_(std::make_shared<JobPileState>(slots_)), timeout_(timeout) {}

bool JobPile::remote_runner_attached() const {
  return state_->remote_attached.load(std::memory_order_relaxed);
}

void JobPile::set_remote_runner_attached(bool attached) const {
  state_->remote_attached.store(attached, std::memory_order_relaxed);
}

void JobPile::submit(Job job) const {
  if (job.vertex_count() == 0) return;
  if (!state_->remote_attached.load(std::memory_order_relaxed)) {
    // Nothing on this node would ever take such a vertex: the job would keep its slot until
    // cancelled, so it fails now.
    const bool needs_remote = std::any_of(job.groups_.begin(), job.groups_.end(), [](auto& g) {
      return !g.vertexes.empty() && g.requirements.contains(kRemoteRequirement);
    });
    if (needs_remote) {
      if (job.task()) job.task()->fail(JobPileError::no_remote_runner().to_error());
      return;
    }
  }
  metric(kJobEnqueue).increment();
  const std::size_t runnable = JobPileState::runnable_count(job);
  std::vector<Job> expired;
  std::vector<runtime::Waker> wake;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->queue;
    while (!queue.empty() && job_start_timeout(queue.front(), now, timeout_)) {
      expired.push_back(std::move(queue.front().job));
      queue.pop_front();
    }
    queue.push_back(QueuedJob{std::move(job), std::chrono::steady_clock::now()});
    // Only the new job's vertexes, and only when a visit would move it into a slot now; older
    // work woke its callers when it became runnable.
    if (!state_->parked.empty() && runnable > 0 && queue.size() <= state_->free_slots()) {
      std::size_t limit = runnable;
      state_->pick_for_job(queue.back().job, limit, wake);
    }
  }
  for (const auto& w : wake) w.wake();
}

std::optional<WorkItem> JobPile::schedule(const TextSet& tags, const FileSet& files) const {
  return schedule_impl(tags, files, std::nullopt, nullptr, platform::current_thread_id());
}

std::optional<WorkItem> JobPile::schedule(const TextSet& tags, const FileSet& files,
                                          std::uint64_t preferred_slot,
                                          const runtime::Waker& waker) const {
  return schedule_impl(tags, files, slots_ == 0 ? 0 : preferred_slot % slots_, &waker,
                       platform::current_thread_id());
}

std::optional<WorkItem> JobPile::schedule_impl(const TextSet& tags, const FileSet& files,
                                               std::optional<std::uint64_t> preferred,
                                               const runtime::Waker* waker,
                                               std::uint64_t thread_key) const {
  // Declared before the lock: what was dropped is released, and what was chosen woken, after
  // the lock is given back.
  std::vector<Job> dropped;
  std::vector<runtime::Waker> wake;
  std::optional<WorkItem> result;
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(state_->mutex);
  JobPileState& st = *state_;
  // The caller is awake: an older registration would draw a wake-up meant for a parked caller.
  if (!st.parked.empty()) st.unregister(thread_key);

  std::size_t started_runnable = 0;
  std::size_t unblocked_runnable = 0;
  bool freed = false;  // a slot may have been freed, or a queued job dropped
  const bool published = !preferred.has_value();

  for (std::uint64_t visit = 0; visit < slots_ && !result; ++visit) {
    std::uint64_t index;
    if (visit == 0 && preferred) {
      index = *preferred;
    } else {
      index = st.cursor % slots_;
      st.cursor += 1;
      if (preferred && index == *preferred) {
        index = st.cursor % slots_;
        st.cursor += 1;
      }
    }
    Job& job = st.slots[index];

    bool live = false;
    if (job.vertex_count_ > 0 && job.task_) {
      live = !job.task_->check_canceled().has_value();
    } else if (job.vertex_count_ > 0) {
      live = true;  // no task: the scan below stops the program
    }
    if (!live) {
      // Retire, then refill from the queue. An empty slot has nothing to retire (and making and
      // dropping an empty job per visit would allocate under the lock).
      if (job.task_) {
        metric(kJobComplete).increment();
        if (job.vertex_count_ > 0) job.task_->fail(runtime::canceled_error());
        dropped.push_back(std::exchange(job, Job()));
      }
      if (!st.queue.empty()) {
        QueuedJob front = std::move(st.queue.front());
        st.queue.pop_front();
        if (job_start_timeout(front, now, timeout_)) {
          dropped.push_back(std::move(front.job));
          freed = true;
        } else {
          metric(kJobStart).increment();
          job = std::move(front.job);
          started_runnable += JobPileState::runnable_count(job);
        }
      }
    }

    for (VertexGroup& group : job.groups_) {
      if (group.vertexes.empty()) continue;
      if (!job.task_) panic("attempt to schedule an empty job");
      if (!covers(tags, group.requirements)) continue;
      Result<VertexData>& front = group.vertexes.front();
      if (JobPileState::blocked(job, front)) continue;
      if (front && front->is_partitioned() && !files.satisfies(front->files)) continue;

      Result<VertexData> taken = std::move(front);
      group.vertexes.pop_front();
      --job.vertex_count_;
      std::uint64_t remote_producers = 0;
      if (taken && taken->input == VertexInputKind::kPort &&
          job.pending_ports_.contains(taken->input_port)) {
        remote_producers = JobPileState::remote_only_producers(job, taken->input_port);
        // Its producers may run now: like the vertexes of a job just started, nobody was woken
        // for them yet.
        const std::size_t held_back = JobPileState::runnable_count(job);
        job.pending_ports_.erase(taken->input_port);
        unblocked_runnable += JobPileState::runnable_count(job) - held_back;
      }
      metric(kJobVertexScheduled).increment();

      if (!taken) {
        job.task_->fail(std::move(taken).error());
        freed = true;
        continue;
      }
      if (published && taken->output && taken->body) {
        if (auto bound = taken->body->bind_output(*job.task_, *taken->output); !bound) {
          job.task_->fail(std::move(bound).error());
          freed = true;
          continue;
        }
      }
      result.emplace(
          WorkItem{job.task_->inner()->task_id(), std::move(*taken), *job.task_, remote_producers});
      break;
    }
  }

  // A job started here, and the producers of a consumer taken here, are vertexes no parked
  // caller was woken for (their taker, when this caller took one of them, counts as one); a
  // dropped job or a failed task may free a slot.
  std::size_t limit = started_runnable + unblocked_runnable + (freed ? 1 : 0);
  if (result) {
    // While runnable vertexes remain, one more caller takes the next.
    limit = std::max<std::size_t>(limit, 1);
  } else {
    ParkedCaller caller{thread_key,
                        waker ? *waker
                              : runtime::Waker(runtime::current_parker().get(),
                                               [p = runtime::current_parker()] { p->unpark(); }),
                        tags, files};
    st.parked.push_back(std::move(caller));
  }
  st.pick_wakes(limit, wake);
  lock.unlock();
  for (const auto& w : wake) w.wake();
  return result;
}

std::size_t JobPile::parked_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->parked.size();
}

std::size_t JobPile::queued_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::vector<std::uint64_t> JobPile::slot_vertex_counts() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint64_t> out;
  for (const Job& job : state_->slots) out.push_back(job.vertex_count_);
  return out;
}

namespace {

class PileGc final : public runtime::GcOperations {
 public:
  Result<void> collect() override { return {}; }
};

}  // namespace

std::unique_ptr<runtime::RunJobOperations> PublishedJobPile::run_jobs() const {
  return std::make_unique<JobPileOperations>(pile_);
}

std::unique_ptr<runtime::GcOperations> PublishedJobPile::garbage_collect() const {
  return std::make_unique<PileGc>();
}

std::uint64_t active_job_slots(std::optional<std::uint64_t> configured,
                               std::uint32_t physical_cores) {
  if (configured) return *configured;
  return std::max<std::uint64_t>(5, physical_cores / 3);
}

JobPile create_job_pile(std::optional<std::uint64_t> max_active_jobs,
                        std::optional<QueueTimeout> timeout, std::uint32_t physical_cores) {
  const std::uint64_t n = active_job_slots(max_active_jobs, physical_cores);
  JobPile pile(n, timeout.value_or(QueueTimeout{}));
  metric(kAllowedActiveJobs).store(pile.slots());
  return pile;
}

}  // namespace oskel::queries
