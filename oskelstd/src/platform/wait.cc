/*
 * Blocks and wakes threads on a 32-bit atomic word through Linux futexes. A waiter names the value
 * it expects, and a waker changes the word first and then calls a wake function. The private
 * operations reach only threads of the same process. A woken result does not prove that the word
 * changed, so callers reload it and wait again if needed.
 */
#include "oskel/std/platform/wait.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace oskel::platform {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::uint32_t* word_address(const std::atomic<std::uint32_t>& word) {
  // The futex system call needs the address of the atomic's storage; it is never written here.
  return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word));
}

long futex(std::uint32_t* addr, int op, std::uint32_t val, const timespec* timeout) {
  return ::syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}

}  // namespace

WaitResult wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                           std::optional<std::chrono::nanoseconds> timeout) noexcept {
  // Skips the system call when the word has already moved on; the kernel repeats this comparison
  // before sleeping, so a change in between is not missed.
  if (word.load(std::memory_order_acquire) != expected) return WaitResult::kWoken;
  timespec ts{};
  const timespec* tsp = nullptr;
  if (timeout) {
    // The kernel refuses negative times, so they become zero; 1.5 s splits into 1 s and
    // 500,000,000 ns.
    const auto ns = timeout->count() < 0 ? 0 : timeout->count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    tsp = &ts;
  }
  // A relative timeout; EINTR and EAGAIN (the word changed) are ordinary wake-ups.
  const long rc = futex(word_address(word), FUTEX_WAIT_PRIVATE, expected, tsp);
  if (rc != 0 && errno == ETIMEDOUT) return WaitResult::kTimedOut;
  return WaitResult::kWoken;
}

void wake_one(const std::atomic<std::uint32_t>& word) noexcept {
  futex(word_address(word), FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void wake_all(const std::atomic<std::uint32_t>& word) noexcept {
  futex(word_address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void yield_thread() noexcept { ::sched_yield(); }

}  // namespace oskel::platform
