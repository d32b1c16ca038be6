/*
 * Keeps the shared state of each unit of work: its cancellation token, first failure, channels,
 * task statistics and owner counts, and a table of the units that are running. Handles share the
 * inner state; the tracker refers to it weakly, while a tracked context holds the tracker
 * strongly. When the last reference goes, the token is cancelled and the table entry removed under
 * the tracker's mutex, so such a reference must not be dropped while that mutex is held.
 * Statistics, owners, failure and channels each have a mutex of their own.
 */
#include "oskel/runtime/context.h"

#include <algorithm>
#include <string>

#include "oskel/runtime/metrics.h"
#include "oskel/std/platform/clock.h"
#include "oskel/std/platform/random.h"
#include "thread_rng.h"

namespace oskel::runtime {

struct OwnerRecord {
  std::string name;
};

namespace detail {
namespace {
std::uint64_t hash_seed() { return platform::process_hash_seed(); }

// The xor-shifts and the multiplications by odd numbers can each be undone, so different inputs
// give different results; 0 maps to 0.
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}
}  // namespace

std::size_t U128Hash::operator()(u128 v) const noexcept {
  // The halves are altered differently before mixing, so swapping them generally gives another
  // hash.
  return mix64(u128_low(v) ^ hash_seed()) ^ mix64(u128_high(v) + 0x9e3779b97f4a7c15ULL);
}
std::size_t TaskIdHash::operator()(TaskId v) const noexcept { return mix64(v.value ^ hash_seed()); }
}  // namespace detail

namespace {

// A random version-4 UUID, its bytes read big-endian into the number.
u128 random_uuid_v4() {
  const std::uint64_t hi = detail::thread_random_u64();
  const std::uint64_t lo = detail::thread_random_u64();
  return platform::as_uuid_v4(make_u128(hi, lo));
}

// Absent means unknown, not 0: merging 7 into nothing gives 7, then 9 leaves 7, then 3 gives 3.
template <class T>
void merge_optional_min(std::optional<T>& into, const std::optional<T>& from) {
  if (from && (!into || *from < *into)) into = from;
}

// Absent and false stay distinct: absent with false gives false, false with true gives true, and
// true is never undone.
void merge_optional_or(std::optional<bool>& into, const std::optional<bool>& from) {
  if (!into) {
    into = from;
  } else if (from) {
    into = *into || *from;
  }
}

}  // namespace

std::string TaskId::debug_string() const { return "TaskId(" + std::to_string(value) + ")"; }

// Merging the same record twice changes nothing more, so a task can publish its whole statistics
// each time. The first nonzero identity, word and task id are kept, zero standing for unset; the
// minimum only falls, and a flag once true stays true.
void TaskStats::merge_from(const TaskStats& r) {
  merge_optional_min(minimum, r.minimum);
  const bool identity_zero =
      std::all_of(identity.begin(), identity.end(), [](std::uint8_t b) { return b == 0; });
  if (identity_zero) identity = r.identity;
  if (word == 0) word = r.word;
  if (task_id.value == 0) task_id = r.task_id;
  flag = flag || r.flag;
  merge_optional_or(pipeline_flag, r.pipeline_flag);
  merge_optional_or(status_flag, r.status_flag);
}

// ---- inner state ----

RuntimeExecutionContextInner::RuntimeExecutionContextInner(RuntimeContextOptions&& options,
                                                           std::uint64_t max_check_interval,
                                                           std::uint64_t working_set_limit,
                                                           std::shared_ptr<TaskTracker> tracker)
    : task_id_(options.id ? *options.id : random_uuid_v4()),
      description_(std::move(options.description)),
      word0_(options.word0),
      word1_(options.word1),
      token_(options.token ? std::move(*options.token) : CancellationToken()),
      tracker_(std::move(tracker)),
      start_time_(std::chrono::steady_clock::now()),
      created_ticks_(platform::system_ticks_since_1601()),
      max_check_interval_(max_check_interval),
      working_set_limit_(working_set_limit) {}

// Cancelling first lets work that still holds the token see that its context has ended. A
// standalone context has no tracker and skips the removal.
RuntimeExecutionContextInner::~RuntimeExecutionContextInner() {
  token_.cancel();
  if (tracker_) tracker_->remove_entry(task_id_, this);
  // The registered channels go with the context; primitive ones are abandoned by their table.
}

// Reads the steady clock, so setting the system time does not disturb it, unlike `running_time`.
std::uint64_t RuntimeExecutionContextInner::running_time_ms() const noexcept {
  const auto d = std::chrono::steady_clock::now() - start_time_;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A clock set back between the two readings gives nothing rather than a huge unsigned difference.
// Ticks are 100 ns, so the remainder times 100 is nanoseconds: 25,000,000 ticks give 2 s and
// 500,000,000 ns.
std::optional<RunningTime> running_time_between(std::uint64_t created, std::uint64_t now) {
  if (now < created) return std::nullopt;
  const std::uint64_t d = now - created;
  return RunningTime{d / platform::kTicksPerSecond,
                     static_cast<std::uint32_t>(d % platform::kTicksPerSecond) * 100};
}

std::optional<RunningTime> RuntimeExecutionContextInner::running_time() const {
  return running_time_between(created_ticks_, platform::system_ticks_since_1601());
}

std::optional<Error> RuntimeExecutionContextInner::check_canceled() const {
  // The token is tested first, so an uncancelled context takes no lock here and leaves the metric
  // alone. After that a stored failure is preferred to the plain cancellation error.
  if (!token_.is_cancelled()) return std::nullopt;
  RuntimeMetrics::get().task_sample_canceled.increment();
  std::lock_guard lock(failure_mutex_);
  if (failure_) return *failure_;
  return canceled_error();
}

Error RuntimeExecutionContextInner::fail(Error cause) {
  // The lock order is failure mutex, then channels mutex; code that took them the other way round
  // could deadlock with this.
  std::unique_lock failure_lock(failure_mutex_);
  std::optional<Error> result;
  // Only the first cause is kept; a later call gets that one back and its own `cause` is dropped.
  if (!failure_) {
    failure_ = poison_error(std::move(cause));
    result = *failure_;
  } else {
    result = *failure_;
  }
  // The token is cancelled before the channels are abandoned: a task that meets the abandonment
  // then finds the token set and asks for the stored failure (it waits on the failure mutex until
  // this call is done), so the query reports this cause, never the channel its failure abandoned.
  token_.cancel();
  std::unique_ptr<ChannelRegistryState> channels;
  {
    std::lock_guard registry_lock(channels_mutex_);
    // The move leaves `channels_` null, which its other users have to expect after a failure.
    channels = std::move(channels_);
    // Releasing the table abandons its primitive channels.
    channels.reset();
  }
  failure_lock.unlock();
  return std::move(*result);
}

std::optional<Error> RuntimeExecutionContextInner::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

TaskStats RuntimeExecutionContextInner::merge_task_stats(TaskId task_id, const TaskStats& record) {
  std::lock_guard lock(tasks_mutex_);
  // Creates an empty entry when the task has none yet; the returned copy is the merged total,
  // taken under the lock.
  TaskStats& entry = tasks_[task_id];
  entry.merge_from(record);
  return entry;
}

TaskStats RuntimeExecutionContextInner::task_stats(TaskId task_id) const {
  std::lock_guard lock(tasks_mutex_);
  auto it = tasks_.find(task_id);
  return it == tasks_.end() ? TaskStats{} : it->second;
}

void RuntimeExecutionContextInner::register_task(const TaskDescriptor& d) {
  std::lock_guard lock(tasks_mutex_);
  if (tasks_.contains(d.task_id)) return;
  TaskStats s;
  s.identity = d.identity;
  s.word = d.word;
  s.task_id = d.task_id;
  s.flag = d.flag;
  tasks_.emplace(d.task_id, s);
}

std::shared_ptr<OwnerRecord> RuntimeExecutionContextInner::acquire_owner_record(
    const std::string& name) {
  std::lock_guard lock(owners_mutex_);
  std::weak_ptr<OwnerRecord>& slot = owners_[name];
  // Owners of the same name share one record while a handle to it lives. The lookup and the
  // replacement happen under one lock, so two threads cannot create two records for a name.
  if (auto live = slot.lock()) return live;
  auto record = std::make_shared<OwnerRecord>(OwnerRecord{name});
  slot = record;
  return record;
}

std::vector<std::pair<std::string, std::size_t>> RuntimeExecutionContextInner::owners() const {
  std::vector<std::pair<std::string, std::size_t>> out;
  {
    std::lock_guard lock(owners_mutex_);
    for (const auto& [name, weak] : owners_) {
      // The reference count stands for the number of handles with this name. A name whose handles
      // are gone stays in the map with count 0; it is left out here, whereas `owners_snapshot`
      // lists it.
      const long n = weak.use_count();
      if (n > 0) out.emplace_back(name, static_cast<std::size_t>(n));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<OwnerEntry> RuntimeExecutionContextInner::owners_snapshot() const {
  std::vector<OwnerEntry> out;
  std::lock_guard lock(owners_mutex_);
  if (owners_.empty()) return out;
  out.reserve(owners_.size());
  for (const auto& [name, weak] : owners_) {
    out.push_back({name, static_cast<std::uint64_t>(weak.use_count())});
  }
  return out;
}

// ---- handles ----

RuntimeExecutionContext RuntimeExecutionContext::standalone(RuntimeContextOptions options) {
  const std::uint64_t interval = options.max_check_interval.value_or(kDefaultMaxCheckInterval);
  const std::uint64_t limit = options.working_set_limit.value_or(kDefaultWorkingSetLimit);
  return RuntimeExecutionContext(std::shared_ptr<RuntimeExecutionContextInner>(
      new RuntimeExecutionContextInner(std::move(options), interval, limit, nullptr)));
}

OwnerHandle RuntimeExecutionContext::add_owner(std::string name) const {
  auto record = inner_->acquire_owner_record(name);
  return OwnerHandle(inner_, std::move(record));
}

OwnerHandle::~OwnerHandle() = default;

const std::string& OwnerHandle::name() const noexcept { return record_->name; }

void OwnerHandle::rename(std::string name) {
  if (name == record_->name) return;
  // The new record is acquired before the old one is released, so an exception here leaves the
  // handle with its old name.
  auto record = inner_->acquire_owner_record(name);
  record_ = std::move(record);
}

// ---- tracker ----

TaskTracker::TaskTracker(Passkey, std::uint64_t max_check_interval, std::uint64_t working_set_limit)
    : default_max_check_interval_(max_check_interval),
      default_working_set_limit_(working_set_limit) {}

std::shared_ptr<TaskTracker> TaskTracker::create(const TaskTrackerOptions& options,
                                                 std::optional<std::uint64_t> memory_limit_bytes,
                                                 std::uint64_t worker_threads) {
  const std::uint64_t interval = options.max_check_interval.value_or(kDefaultMaxCheckInterval);
  std::uint64_t limit = kDefaultWorkingSetLimit;
  if (options.working_set_limit) {
    limit = *options.working_set_limit;
  } else if (memory_limit_bytes) {
    // The memory limit is shared out over the workers and then clamped: 8 GiB over 16 workers
    // gives 512 MiB before the clamp. 0 workers count as 1, which avoids a division by zero. An
    // explicit option is taken without clamping.
    limit = std::clamp(*memory_limit_bytes / std::max<std::uint64_t>(worker_threads, 1),
                       kMinTrackerWorkingSetLimit, kMaxTrackerWorkingSetLimit);
  }
  return std::make_shared<TaskTracker>(Passkey(), interval, limit);
}

Result<RuntimeExecutionContext> TaskTracker::create_context(RuntimeContextOptions options) {
  // References that may be the last ones to a context are released only after the tracker's
  // mutex is: a context's end takes that mutex.
  std::shared_ptr<RuntimeExecutionContextInner> rejected;
  std::shared_ptr<RuntimeExecutionContextInner> stale;
  std::unique_lock lock(mutex_);
  if (closed_) return fail(runtime_error(RuntimeErrc::kShutDown, "the runtime has been shut down"));
  const std::uint64_t interval = options.max_check_interval.value_or(default_max_check_interval_);
  const std::uint64_t limit = options.working_set_limit.value_or(default_working_set_limit_);
  std::shared_ptr<RuntimeExecutionContextInner> inner(
      new RuntimeExecutionContextInner(std::move(options), interval, limit, shared_from_this()));
  auto it = entries_.find(inner->task_id());
  if (it != entries_.end()) {
    // A live context keeps its id: the new one is rejected, and its destructor finds another
    // identity in the entry and leaves it there.
    stale = it->second.context.lock();
    if (stale) {
      rejected = std::move(inner);
      lock.unlock();
      return fail(runtime_error(RuntimeErrc::kDuplicateTask,
                                "attempt to add multiple tasks with the same id"));
    }
    // The previous context with this id has ended but not yet removed its entry; it will find
    // the entry is no longer its own and leave it alone.
    it->second = Entry{inner, inner.get()};
  } else {
    entries_.emplace(inner->task_id(), Entry{inner, inner.get()});
  }
  lock.unlock();
  return RuntimeExecutionContext(std::move(inner));
}

std::optional<RuntimeExecutionContext> TaskTracker::lookup(u128 id) {
  std::shared_ptr<RuntimeExecutionContextInner> found;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // `lock` gives null for a context whose end has begun but whose entry is still in the table.
    if (it != entries_.end()) found = it->second.context.lock();
  }
  if (!found) return std::nullopt;
  return RuntimeExecutionContext(std::move(found));
}

std::vector<RuntimeExecutionContext> TaskTracker::list() {
  std::vector<std::shared_ptr<RuntimeExecutionContextInner>> live;
  {
    std::lock_guard lock(mutex_);
    live.reserve(entries_.size());
    for (auto& [id, entry] : entries_) {
      if (auto c = entry.context.lock()) live.push_back(std::move(c));
    }
  }
  std::vector<RuntimeExecutionContext> out;
  out.reserve(live.size());
  for (auto& c : live) out.push_back(RuntimeExecutionContext(std::move(c)));
  return out;
}

std::vector<TaskListingRow> TaskTracker::task_rows() {
  std::vector<TaskListingRow> rows;
  // `list` returns strong handles, so a context stays alive while its row is filled, and the
  // tracker's mutex is free again by then.
  for (const RuntimeExecutionContext& c : list()) {
    TaskListingRow row;
    row.task_id = c->task_id();
    row.description = c->description();
    row.working_set_limit_bytes = c->working_set_limit();
    // Left unset when the system clock now reads earlier than at the context's creation.
    if (auto t = c->running_time()) row.running_time_ms = t->milliseconds();
    row.is_canceled = c.token().is_cancelled();
    row.owners = c->owners();
    rows.push_back(std::move(row));
  }
  return rows;
}

// Cancels the running contexts but does not wait for them; their entries go as they end.
Result<void> TaskTracker::close() {
  std::vector<std::shared_ptr<RuntimeExecutionContextInner>> live;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex that `create_context` holds from its check to its insertion, so a new
    // context is either refused or already in the table and cancelled here.
    closed_ = true;
    for (auto& [id, entry] : entries_) {
      if (auto c = entry.context.lock()) {
        c->token().cancel();
        live.push_back(std::move(c));
      }
    }
  }
  live.clear();  // outside the mutex: these may be the last references
  return {};
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t TaskTracker::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TaskTracker::remove_entry(u128 id, const RuntimeExecutionContextInner* identity) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // Only this context's own entry: the id may already belong to a newer context.
  if (it != entries_.end() && it->second.identity == identity) entries_.erase(it);
}

}  // namespace oskel::runtime
