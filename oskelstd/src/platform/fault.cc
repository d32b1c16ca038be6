/*
 * Keeps a process-wide table through which platform calls can be made to fail on demand, logged or
 * observed. g_armed_faults counts armed slots plus open logs and observers, so a caller can skip
 * the locked path while it is zero; each increment therefore needs exactly one matching decrement.
 * The table's mutex guards everything in it except the atomic counters.
 */
#include "oskel/std/platform/fault.h"

#include <mutex>
#include <string>
#include <vector>

#include "oskel/std/panic.h"

namespace oskel::platform {

namespace detail {
std::atomic<std::uint32_t> g_armed_faults{0};
}  // namespace detail

namespace {

struct Slot {
  bool armed = false;
  std::uint32_t remaining = 0;  // matching calls still to pass before the one that fails
  int err = 0;
  std::string filter;
};

struct Table {
  std::mutex mu;
  bool logging = false;
  std::vector<SeamEvent> log;
  std::function<void(const SeamEvent&)> observer;
  Slot slots[kFaultOpCount];
  std::atomic<std::uint64_t> fired[kFaultOpCount]{};
  std::atomic<std::uint64_t> seen[kFaultOpCount]{};  // calls checked while a fault was armed
};

Table& table() {
  static Table t;
  return t;
}

// The caller must hold t.mu. An unarmed slot is left alone, so disarming twice does not lower the
// shared count twice.
void disarm_locked(Table& t, int i) {
  if (t.slots[i].armed) {
    t.slots[i] = Slot{};
    detail::g_armed_faults.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace

// Each operation has one slot, so arming again replaces the earlier fault. With nth = 3, remaining
// starts at 2: two matching calls pass and the third fails. An nth of 0 acts like 1.
void arm_fault(FaultOp op, std::uint32_t nth, int err, std::string_view path_filter) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const int i = static_cast<int>(op);
  disarm_locked(t, i);
  if (nth == 0) nth = 1;
  t.slots[i] = Slot{true, nth - 1, err, std::string(path_filter)};
  detail::g_armed_faults.fetch_add(1, std::memory_order_relaxed);
}

void disarm_fault(FaultOp op) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  disarm_locked(t, static_cast<int>(op));
}

void disarm_all_faults() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  for (int i = 0; i < kFaultOpCount; ++i) disarm_locked(t, i);
}

std::uint64_t fired_fault_count(FaultOp op) {
  return table().fired[static_cast<int>(op)].load(std::memory_order_relaxed);
}

std::uint64_t armed_call_count(FaultOp op) {
  return table().seen[static_cast<int>(op)].load(std::memory_order_relaxed);
}

ScopedSeamLog::ScopedSeamLog() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  // The throw comes before the count is raised, and a constructor that throws gets no destructor
  // call, so the count stays balanced.
  if (t.logging) panic("attempt to open a second seam log");
  t.logging = true;
  t.log.clear();
  detail::g_armed_faults.fetch_add(1, std::memory_order_relaxed);
}

ScopedSeamLog::~ScopedSeamLog() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.logging = false;
  t.log.clear();
  detail::g_armed_faults.fetch_sub(1, std::memory_order_relaxed);
}

ScopedSeamObserver::ScopedSeamObserver(std::function<void(const SeamEvent&)> observer) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (t.observer) panic("attempt to open a second seam observer");
  t.observer = std::move(observer);
  detail::g_armed_faults.fetch_add(1, std::memory_order_relaxed);
}

ScopedSeamObserver::~ScopedSeamObserver() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.observer = nullptr;
  detail::g_armed_faults.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<SeamEvent> ScopedSeamLog::events() const {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.log;
}

// Returns the error to simulate, or 0 to let the real call go ahead.
int detail::take_fault_slow(FaultOp op, std::string_view path) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const int i = static_cast<int>(op);
  if (t.logging) t.log.push_back(SeamEvent{op, std::string(path)});
  // Runs with the mutex held, so the observer must not call anything that takes this lock again,
  // such as arm_fault.
  if (t.observer) t.observer(SeamEvent{op, std::string(path)});
  // Counts calls that arrive while just a log or observer is open, and calls the filter would
  // reject.
  t.seen[i].fetch_add(1, std::memory_order_relaxed);
  Slot& s = t.slots[i];
  if (!s.armed) return 0;
  if (!s.filter.empty() && path.find(s.filter) == std::string_view::npos) return 0;
  if (s.remaining > 0) {
    --s.remaining;
    return 0;
  }
  const int err = s.err;
  // The error is copied out first because disarming resets the slot. A fault fires once and must
  // then be armed again.
  disarm_locked(t, i);
  t.fired[i].fetch_add(1, std::memory_order_relaxed);
  return err;
}

}  // namespace oskel::platform
