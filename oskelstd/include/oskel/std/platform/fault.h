#pragma once

// Fault injection under the file layer, so tests can reach every I/O failure path (tests run as
// root, so permissions cannot be used to make I/O fail).
//
// A test arms "fail the Nth next <operation> with errno E". Faults are process-wide and
// thread-safe; each armed fault fires once and then disarms itself, so the call after it
// succeeds again. When nothing is armed the check is one relaxed atomic load.
//
// Operations that consult the seam:
//   kOpen    File::open
//   kRead    File::read / read_at / read_exact_at
//   kWrite   File::write_all / write_all_at, copy_file (its writes)
//   kSync    File::sync / sync_data, sync_directory, sync_file_by_path
//   kRename  rename_replace
//   kRemove  remove_file, remove_directory
//   kMap     MappedRegion::map
//   kLock    File::try_lock_exclusive
//   kStat    stat_path, file_size_if_present, exists, same_file, File::size (a failed `exists`
//            or `same_file` answers false)
//   kMkdir   create_directory, create_directories
//   kList    list_directory
//   kTruncate File::set_length
// An optional path filter restricts a fault to operations whose path contains the given text
// (for rename: the source or target path). A `ScopedSeamLog` records the operations instead.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace oskel::platform {

enum class FaultOp : std::uint8_t {
  kOpen,
  kRead,
  kWrite,
  kSync,
  kRename,
  kRemove,
  kMap,
  kLock,
  kStat,
  kMkdir,
  kList,
  kTruncate,
};
inline constexpr int kFaultOpCount = 12;

// Arms a fault: the `nth` (1 = the very next) matching call of `op` fails with `err`.
// Re-arming an operation replaces its previous fault.
void arm_fault(FaultOp op, std::uint32_t nth, int err, std::string_view path_filter = {});

// Disarms the fault of `op` / of every operation.
void disarm_fault(FaultOp op);
void disarm_all_faults();

// How many injected faults of `op` have fired since the process started.
std::uint64_t fired_fault_count(FaultOp op);
// How many calls of `op` passed the seam while some fault was armed; arming a fault that never
// fires (nth = UINT32_MAX) turns this into a count of the operation's calls, e.g. syncs.
std::uint64_t armed_call_count(FaultOp op);

// One operation that passed the seam while a log was open: its kind and its path (a rename's
// is "from\nto"; a directory sync's is the directory's own path).
struct SeamEvent {
  FaultOp op = FaultOp::kOpen;
  std::string path;
};

// Records every operation that passes the seam, in order, for tests that check the order of
// durable steps (a name made durable by a directory sync before a commit refers to it). One log
// at a time, process-wide; while it is open every operation takes the slow path.
class ScopedSeamLog {
 public:
  ScopedSeamLog();
  ~ScopedSeamLog();
  ScopedSeamLog(const ScopedSeamLog&) = delete;
  ScopedSeamLog& operator=(const ScopedSeamLog&) = delete;

  // The operations recorded so far.
  std::vector<SeamEvent> events() const;
};

// Calls an observer with every operation that passes the seam, on the calling thread, before the
// operation is carried out, one at a time: no other operation passes the seam while the observer
// runs, so it may look at the files (through the system's own calls, never through this file
// layer) and see them as they are at that moment. Tests use it to take what a sync makes durable.
// One observer at a time, process-wide.
class ScopedSeamObserver {
 public:
  explicit ScopedSeamObserver(std::function<void(const SeamEvent&)> observer);
  ~ScopedSeamObserver();
  ScopedSeamObserver(const ScopedSeamObserver&) = delete;
  ScopedSeamObserver& operator=(const ScopedSeamObserver&) = delete;
};

// Arms on construction, disarms that operation on destruction.
class ScopedFault {
 public:
  ScopedFault(FaultOp op, std::uint32_t nth, int err, std::string_view path_filter = {}) : op_(op) {
    arm_fault(op, nth, err, path_filter);
  }
  ~ScopedFault() { disarm_fault(op_); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  FaultOp op_;
};

namespace detail {
extern std::atomic<std::uint32_t> g_armed_faults;  // number of armed operations
int take_fault_slow(FaultOp op, std::string_view path);
}  // namespace detail

// Called by the file layer before each operation: 0 to go on, else the errno to fail with.
inline int injected_fault(FaultOp op, std::string_view path = {}) {
  if (detail::g_armed_faults.load(std::memory_order_relaxed) == 0) [[likely]]
    return 0;
  return detail::take_fault_slow(op, path);
}

}  // namespace oskel::platform
