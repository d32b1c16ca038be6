/*
 * Turns the state of the runtime into rows for the system tables. The `rows` methods get their
 * data from the store, process, pool, tracker or cache they point to. The longer conversions are
 * free functions over plain data or a callback, so they can run without those objects. The
 * execution context object also gets its close operation here, which closes the task tracker.
 */
#include "oskel/runtime/system/runtime_tables.h"

#include <string>

#include "oskel/std/panic.h"

namespace oskel::runtime {

// The first byte is the most significant: fourteen zero bytes followed by 1 and 2 give 258.
u128 instance_id_number(const std::array<std::uint8_t, 16>& bytes) {
  u128 v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

Result<std::vector<SelfRow>> SysSelfTable::rows() const {
  SelfRow row;
  row.instance_id = instance_id_number(store->instance_id());
  row.role = store->is_leader() ? "leader" : "follower";
  row.is_poisoned = store->is_poisoned();
  return std::vector<SelfRow>{std::move(row)};
}

Result<std::vector<ProcessRow>> SysProcessTable::rows() const {
  ProcessRow row;
  // A missing limit and a limit of 0 both leave the field as the row was made.
  if (auto limit = process->cgroup_memory_limit(); limit && *limit != 0) {
    row.working_set_limit_bytes = *limit;
  }
  return std::vector<ProcessRow>{row};
}

// The first error ends the walk but keeps what came before: two threads and then an error give
// three rows, the last with just the error text.
std::vector<NativeThreadRow> native_thread_rows(
    const std::function<std::optional<Result<NativeThread>>()>& next) {
  std::vector<NativeThreadRow> rows;
  while (auto step = next()) {
    NativeThreadRow row;
    if (!*step) {
      row.error = step->error().message();
      rows.push_back(std::move(row));
      break;
    }
    row.thread_id = (*step)->thread_id;
    row.name = std::move((*step)->name);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<NativeThreadRow>> SysNativeThreadsTable::rows() const {
  auto walk = process->native_threads();
  // A walk that cannot start fails the whole table; an error during it becomes a row.
  if (!walk) return fail(std::move(walk).error());
  return native_thread_rows([&walk] { return walk->next(); });
}

std::vector<ThreadPoolThreadRow> thread_pool_thread_rows(const ManagedThreadMaps& maps) {
  std::vector<ThreadPoolThreadRow> rows;
  rows.reserve(maps.threads.size());
  for (const ManagedThread& t : maps.threads) {
    const std::vector<std::string>* tags = nullptr;
    // Searches the tag lists from the front for each thread. Each thread must have an entry,
    // though its list may be empty, so threads and tags have to come from the same copy.
    for (const auto& [id, list] : maps.tags) {
      if (id == t.thread_id) {
        tags = &list;
        break;
      }
    }
    if (tags == nullptr) panic("thread missing from tag map");
    ThreadPoolThreadRow row;
    row.thread_id = std::to_string(t.thread_id);
    row.group_id = std::to_string(t.group_id);
    switch (static_cast<ManagedThreadState>(t.state)) {
      case ManagedThreadState::kIdle: row.state = "idle"; break;
      case ManagedThreadState::kCallback: row.state = "callback"; break;
      case ManagedThreadState::kBusy: row.state = "busy"; break;
      // The state is a raw number, so a value outside the enumeration can get here and stops with
      // a panic.
      default: panic("invalid thread state " + std::to_string(t.state));
    }
    row.items_completed = std::to_string(t.items_completed);
    row.tags = *tags;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<ThreadPoolThreadRow>> SysThreadPoolThreadsTable::rows() const {
  return thread_pool_thread_rows(pool->copy_thread_maps());
}

Result<std::vector<TaskListingRow>> SysTasksTable::rows() const { return tracker->task_rows(); }

namespace {
class ShutDownOnClose final : public CloseOperations {
 public:
  explicit ShutDownOnClose(std::shared_ptr<TaskTracker> tracker) : tracker_(std::move(tracker)) {}
  bool close() override {
    (void)tracker_->close();
    return true;
  }
  // The time limit plays no part: both forms run the same close and answer true.
  bool close_within(std::chrono::nanoseconds) override { return close(); }

 private:
  // Shared, so that the tracker stays alive as long as the close operations do, even after the
  // object that built them.
  std::shared_ptr<TaskTracker> tracker_;
};
}  // namespace

std::vector<RowsetCacheRow> rowset_cache_rows(std::span<const RowsetCacheEntry> entries,
                                              std::chrono::steady_clock::time_point now) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<RowsetCacheRow> rows;
  rows.reserve(entries.size());
  for (const RowsetCacheEntry& entry : entries) {
    RowsetCacheRow row;
    row.computation = entry.computation;
    row.partition.reserve(entry.partition.size() * 2);
    for (char c : entry.partition) {
      // Made unsigned first, since a negative `char` would index before the digits. The byte 0xAF
      // becomes "af": 10 from the high half, 15 from the low one.
      const auto b = static_cast<std::uint8_t>(c);
      row.partition.push_back(kHex[b >> 4]);
      row.partition.push_back(kHex[b & 0xf]);
    }
    row.rowset_size_bytes = entry.rowset_size_bytes;
    // An entry used at or after `now` keeps the field's initial value; a negative difference would
    // turn into a huge unsigned number.
    if (entry.last_access < now) {
      row.ms_since_last_access = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.last_access).count());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<RowsetCacheRow>> SysRowsetCacheTable::rows() const {
  // Read before the copy, so an entry used between the two calls can be newer than `now`; the
  // conversion allows for that.
  const auto now = cache->now();
  const std::vector<RowsetCacheEntry> entries = cache->copy_entries();
  return rowset_cache_rows(entries, now);
}

std::unique_ptr<CloseOperations> RuntimeExecutionContextObject::build(
    std::type_identity<CloseCapability>, NoInput) const {
  return std::make_unique<ShutDownOnClose>(tracker_);
}

}  // namespace oskel::runtime
