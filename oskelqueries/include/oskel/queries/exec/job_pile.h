#pragma once

// The job pile: the store's queue of query work.
//
// A query's dataflow arrives as one `Job`, the vertexes still to be handed out, grouped by equal
// requirements. The pile admits at most N jobs at a time into its active slots and keeps the
// others in a first-in, first-out queue, where a job that waited longer than the time-out
// expires. `schedule` hands out one runnable vertex at a time: a vertex whose requirements the
// caller's tags cover, whose data files the caller's file set holds, and whose consumer (the
// vertex of the same job that reads its output) has been handed out already. A job leaves its
// slot at the next visit after its last vertex was handed out, or after its task was cancelled.
//
// Waking. A caller that finds nothing registers a waker, its tags and its file set, and then
// sleeps. A parked caller is woken only when there is work it can take: a submission wakes at
// most as many parked callers as the new job has runnable vertexes, and only callers that could
// take one of them; a caller that takes a vertex (or starts queued jobs) while runnable vertexes
// remain for parked callers wakes one more, so a burst spreads one wake-up at a time. Because a
// failed `schedule` registers the caller under the pile's lock, and the waker keeps a wake-up
// that arrives before its owner sleeps, a submission that races with a failed `schedule` is
// never lost.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/flat_set.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "oskel/queries/exec/file_set.h"
#include "oskel/runtime/capabilities/run_job.h"
#include "oskel/runtime/channel/parker.h"
#include "oskel/runtime/context.h"
#include "oskel/std/error.h"
#include "oskel/std/error_table.h"
#include "oskel/std/u128.h"

namespace oskel::queries {

inline constexpr ErrorDomain kJobPileDomain{"job pile", ErrorCategory::kExhausted};

class JobPileError : public TableError<JobPileError> {
 public:
  enum class Kind : int { TimedOut, NoRemoteRunner };
  static constexpr const ErrorDomain& kDomain = kJobPileDomain;
  static constexpr ErrorVariant kVariants[] = {
      {"TimedOut", "the job timed out before it could be started"},
      {"NoRemoteRunner",
       "the job has vertexes that require \"remote\" but no remote runner is attached"},
  };
  static JobPileError timed_out() { return {Kind::TimedOut, {}}; }
  static JobPileError no_remote_runner() { return {Kind::NoRemoteRunner, {}}; }

 private:
  using TableError::TableError;
  friend TableError;
};

// The owner name under which a job holds its query's task.
inline constexpr std::string_view kJobPileOwner = "job_pile";
// The requirement of vertexes placed on a remote node.
inline constexpr std::string_view kRemoteRequirement = "remote";

// A set of texts: a vertex's requirements, a caller's tags.
using TextSet = boost::container::flat_set<std::string, std::less<>>;

// What a vertex reads, as far as the pile looks at it.
enum class VertexInputKind : std::uint8_t {
  kPort,
  kScalar,
  kReadRecords,
  kReadPartition,
  kExecuteProcedure,
  kExecutePartition,
  kDeleteRecords,
};

// The port a vertex writes: the level's port id, the vertex's segment and the channel capacity;
// for a vertex placed on another node also the edge to the node that reads the port (the
// address the placing side knows it by and its instance id; empty and 0 while the output is
// read on the node that runs the vertex).
struct VertexOutput {
  u128 port = 0;
  std::uint32_t segment = 0;
  std::optional<std::uint64_t> capacity;
  std::string address;
  u128 instance_id = 0;
};

// What a vertex runs (its input, blocks, trace context and channel ends), defined with the
// vertex input compiler.
struct VertexParts;

// What a vertex does, beyond what the pile looks at (its materialized input and blocks). The
// pile only asks it to take the sender of its output.
class VertexBody {
 public:
  virtual ~VertexBody() = default;
  // Takes the sender of `output` from the task's channels and keeps it.
  virtual Result<void> bind_output(const runtime::RuntimeExecutionContext& task,
                                   const VertexOutput& output) = 0;
  // The parts of a vertex that can be sent to another node to run there; null for a body that
  // only runs here. The caller that sends the vertex takes them out (the body is then spent).
  virtual VertexParts* parts() { return nullptr; }
};

// One vertex of a dataflow.
struct VertexData {
  VertexInputKind input = VertexInputKind::kScalar;
  // The port a `kPort` input receives from.
  u128 input_port = 0;
  // The data files a `kReadPartition` or `kExecutePartition` input reads.
  std::vector<FileRequirement> files;
  // The query's tracked-task id, the same in every vertex of one dataflow.
  u128 job_id = 0;
  std::optional<VertexOutput> output;
  TextSet requirements;
  std::unique_ptr<VertexBody> body;

  bool is_partitioned() const noexcept {
    return input == VertexInputKind::kReadPartition || input == VertexInputKind::kExecutePartition;
  }
};

// A run of consecutive vertexes with equal requirements, oldest first. A vertex whose
// materialization failed is carried as its error.
struct VertexGroup {
  TextSet requirements;
  std::deque<Result<VertexData>> vertexes;
};

// The vertexes of one dataflow still to be handed out.
class Job {
 public:
  // An empty job: no task, no groups.
  Job() = default;
  // A job of the query whose task is `task`, held under the owner name "job_pile".
  explicit Job(const runtime::RuntimeExecutionContext& task);

  // Appends a vertex in dataflow order. A failed vertex joins the last group (or a new group
  // without requirements).
  void add_vertex(Result<VertexData> vertex);

  std::uint64_t vertex_count() const noexcept { return vertex_count_; }
  const std::deque<VertexGroup>& groups() const noexcept { return groups_; }
  const std::optional<runtime::RuntimeExecutionContext>& task() const noexcept { return task_; }
  bool is_pending_port(u128 port) const { return pending_ports_.contains(port); }
  std::size_t pending_port_count() const noexcept { return pending_ports_.size(); }

 private:
  friend class JobPile;
  friend struct JobPileState;

  std::deque<VertexGroup> groups_;
  boost::unordered_flat_set<u128, runtime::detail::U128Hash> pending_ports_;
  std::optional<runtime::RuntimeExecutionContext> task_;
  std::optional<runtime::OwnerHandle> owner_;
  std::uint64_t vertex_count_ = 0;
};

// A job in the queue and when it got there.
struct QueuedJob {
  Job job;
  std::chrono::steady_clock::time_point enqueued;
};

// The queue time-out: whole seconds and nanoseconds.
struct QueueTimeout {
  std::uint64_t seconds = 5;
  std::uint32_t nanoseconds = 0;
};

// What `schedule` hands out: the vertex, the query's task and its id. In the published form
// (no preferred slot) the vertex has taken the sender of its output.
struct WorkItem {
  u128 task_id = 0;
  VertexData vertex;
  runtime::RuntimeExecutionContext task;
  // For a vertex with a `kPort` input: how many vertexes feeding that port were still queued
  // when it was handed out, provided every one of them can run only on another node (0 when
  // any of them could run here, or when some had been handed out before).
  std::uint64_t remote_producers = 0;
};

// True when the queued job waited longer than `timeout` at `now` (equality does not expire);
// the job's task is then failed with "the job timed out before it could be started".
bool job_start_timeout(const QueuedJob& queued, std::chrono::steady_clock::time_point now,
                       QueueTimeout timeout);

struct JobPileState;

// The handle: cheap to copy, shared by all users.
class JobPile {
 public:
  // A pile with `slots` empty slots, an empty queue and cursor 0.
  JobPile(std::uint64_t slots, QueueTimeout timeout);

  std::uint64_t slots() const noexcept { return slots_; }
  QueueTimeout timeout() const noexcept { return timeout_; }

  // Queues `job` (a job without vertexes is dropped) and wakes parked callers that can take one
  // of its vertexes once it can enter a slot. A job that needs a remote runner while none is
  // attached fails at once.
  void submit(Job job) const;

  // The published form: no preferred slot, outputs bound; a caller that gets nothing is
  // registered with its own thread's parker (`runtime::current_parker()`), on which it then parks.
  std::optional<WorkItem> schedule(const TextSet& tags, const FileSet& files) const;
  // The managed threads' form: the preferred slot is visited first, outputs stay unbound, and a
  // caller that gets nothing is registered with `waker`.
  std::optional<WorkItem> schedule(const TextSet& tags, const FileSet& files,
                                   std::uint64_t preferred_slot, const runtime::Waker& waker) const;

  // Whether vertexes that require "remote" can be handed to a remote runner (the cluster side
  // attaches one); while none is, such jobs fail at submission instead of keeping a slot.
  void set_remote_runner_attached(bool attached) const;
  bool remote_runner_attached() const;

  // Observers for tests and listings.
  std::size_t parked_count() const;
  std::size_t queued_count() const;
  // The vertexes left in the job of each slot.
  std::vector<std::uint64_t> slot_vertex_counts() const;

 private:
  std::optional<WorkItem> schedule_impl(const TextSet& tags, const FileSet& files,
                                        std::optional<std::uint64_t> preferred,
                                        const runtime::Waker* waker,
                                        std::uint64_t thread_key) const;

  std::uint64_t slots_;
  std::shared_ptr<JobPileState> state_;
  QueueTimeout timeout_;
};

// The pile as `sys_jobs` publishes it ("run jobs"): submit, and schedule without a preferred slot.
class JobPileOperations final : public runtime::RunJobOperations {
 public:
  explicit JobPileOperations(JobPile pile) : pile_(std::move(pile)) {}
  void submit(Job job) const { pile_.submit(std::move(job)); }
  std::optional<WorkItem> schedule(const TextSet& tags, const FileSet& files) const {
    return pile_.schedule(tags, files);
  }
  bool remote_runner_attached() const { return pile_.remote_runner_attached(); }
  void set_remote_runner_attached(bool attached) const {
    pile_.set_remote_runner_attached(attached);
  }

 private:
  JobPile pile_;
};

// The pile as the `sys_jobs` object holds it: "run jobs" answers with `JobPileOperations`; a
// "garbage collect" pass finds nothing to do, since queued jobs expire at the pile's own visits.
class PublishedJobPile final : public runtime::JobPileSource {
 public:
  explicit PublishedJobPile(JobPile pile) : pile_(std::move(pile)) {}
  const JobPile& pile() const noexcept { return pile_; }
  std::unique_ptr<runtime::RunJobOperations> run_jobs() const override;
  std::unique_ptr<runtime::GcOperations> garbage_collect() const override;

 private:
  JobPile pile_;
};

// The slot count store assembly gives the pile: the configured maximum of active jobs, else
// max(5, physical cores / 3).
std::uint64_t active_job_slots(std::optional<std::uint64_t> configured,
                               std::uint32_t physical_cores);
// The pile of a store with worker threads: slots as above, the configured time-out or 5 seconds;
// sets JOB_PILE_ALLOWED_CONCURRENT_ACTIVE_JOBS to the slot count.
JobPile create_job_pile(std::optional<std::uint64_t> max_active_jobs,
                        std::optional<QueueTimeout> timeout, std::uint32_t physical_cores);

}  // namespace oskel::queries
