#pragma once

// Allocation accounting.
//
// Every thread carries an allocation account: the bytes it currently holds, and the marker of the
// account holder (a unit of work) whose count it carries. The global operator new/delete of the
// deliverables (the `oskelruntime_alloc` target) charge and credit the calling thread's account,
// so every container and string of the engine is counted. A unit of work that moves between
// threads keeps its count in a `ThreadAllocationAccount` holder, attached to the thread while the
// work runs there and detached when it leaves; the working-set check of a task compares the
// attached count with its limit.
//
// Counts never wrap: additions saturate at 2^64 - 1 and subtractions stop at 0.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace oskel::runtime {

// One thread's account. `marker` 0 means no holder is attached: the bytes are still counted but
// belong to nobody, and the working-set check ignores them.
struct ThreadAccount {
  std::uint64_t marker = 0;
  std::uint64_t bytes = 0;
};

namespace detail {
// Initial-exec TLS: reaching the account is one segment-relative access, no call.
extern constinit thread_local ThreadAccount tls_account __attribute__((tls_model("initial-exec")));
extern constinit std::atomic<bool> memory_tracking_switch;
}  // namespace detail

// Accesses to the account are kept out of the null-pointer sanitizer: the address of an
// initial-exec TLS variable is never null, and GCC 12 miscompiles that check on it (the branch
// tests stale flags and reports a null access that did not happen).
#define OSKEL_ACCOUNT_ACCESS [[gnu::always_inline, gnu::no_sanitize("null")]] inline

// The calling thread's account.
OSKEL_ACCOUNT_ACCESS ThreadAccount current_account() noexcept { return detail::tls_account; }
// Replaces the calling thread's account.
OSKEL_ACCOUNT_ACCESS void set_current_account(ThreadAccount account) noexcept {
  detail::tls_account = account;
}
OSKEL_ACCOUNT_ACCESS std::uint64_t current_account_bytes() noexcept {
  return detail::tls_account.bytes;
}
OSKEL_ACCOUNT_ACCESS std::uint64_t current_account_marker() noexcept {
  return detail::tls_account.marker;
}

// Adds to the calling thread's account, saturating at the maximum.
OSKEL_ACCOUNT_ACCESS void account_charge(std::uint64_t n) noexcept {
  std::uint64_t r;
  detail::tls_account.bytes =
      __builtin_add_overflow(detail::tls_account.bytes, n, &r) ? ~std::uint64_t{0} : r;
}

// Subtracts from the calling thread's account, stopping at 0.
OSKEL_ACCOUNT_ACCESS void account_credit(std::uint64_t n) noexcept {
  const std::uint64_t b = detail::tls_account.bytes;
  detail::tls_account.bytes = b > n ? b - n : 0;
}

// Sets the calling thread's bytes (the marker stays).
OSKEL_ACCOUNT_ACCESS void set_current_account_bytes(std::uint64_t bytes) noexcept {
  detail::tls_account.bytes = bytes;
}

#undef OSKEL_ACCOUNT_ACCESS

// The process-wide memory-tracking switch: off at load, turned on at the first store open and
// never turned off. While it is off no task is ever stopped for memory.
inline void enable_memory_tracking() noexcept {
  detail::memory_tracking_switch.store(true, std::memory_order_relaxed);
}
inline bool memory_tracking_enabled() noexcept {
  return detail::memory_tracking_switch.load(std::memory_order_relaxed);
}

// The counting allocator's explicit-size interface (for code that manages raw blocks itself).
// Counts the sizes asked for; the account is charged before the heap is asked and stays charged
// when the heap refuses (the caller gets null). Blocks with an alignment above 16 must be freed
// with the same alignment.
struct CountingAllocator {
  static void* alloc(std::size_t size, std::size_t alignment) noexcept;
  static void* alloc_zeroed(std::size_t size, std::size_t alignment) noexcept;
  static void dealloc(void* p, std::size_t size, std::size_t alignment) noexcept;
  // Null when the new block cannot be had; the old block then stays valid and unchanged.
  static void* realloc(void* p, std::size_t old_size, std::size_t alignment,
                       std::size_t new_size) noexcept;
};

// The account holder of a unit of work that moves between threads.
class ThreadAllocationAccount {
 public:
  // A holder with a random marker drawn from the calling thread's generator, away from any
  // thread, with nothing saved.
  ThreadAllocationAccount() noexcept;
  // A holder with a chosen marker (non-zero), away, with nothing saved.
  explicit ThreadAllocationAccount(std::uint64_t marker) noexcept
      : marker_(marker), saved_marker_(marker), saved_bytes_(0) {}

  ThreadAllocationAccount(const ThreadAllocationAccount&) = delete;
  ThreadAllocationAccount& operator=(const ThreadAllocationAccount&) = delete;

  // Makes the calling thread carry this holder's count (whatever it carried before is
  // overwritten). Attaching a holder that is already attached (no detach in between) panics.
  void attach();
  // Saves the calling thread's count into the holder when the thread carries this holder, and
  // resets the thread's account to {0, 0} in every case.
  void detach() noexcept;

  std::uint64_t marker() const noexcept { return marker_; }
  std::uint64_t saved_marker() const noexcept { return saved_marker_; }
  std::uint64_t saved_bytes() const noexcept { return saved_bytes_; }

 private:
  std::uint64_t marker_;
  std::uint64_t saved_marker_;
  std::uint64_t saved_bytes_;
};

// Attaches `account` for the lifetime of the guard and detaches it at the end, also on unwind.
class AttachedAccount {
 public:
  explicit AttachedAccount(ThreadAllocationAccount& account) : account_(account) {
    account_.attach();
  }
  ~AttachedAccount() { account_.detach(); }
  AttachedAccount(const AttachedAccount&) = delete;
  AttachedAccount& operator=(const AttachedAccount&) = delete;

 private:
  ThreadAllocationAccount& account_;
};

}  // namespace oskel::runtime
