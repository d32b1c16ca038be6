#pragma once

// Waiting on a 32-bit word until it changes, and waking waiters (futex).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace oskel::platform {

enum class WaitResult : std::uint8_t {
  kWoken,     // woken, or the word no longer held `expected` (re-check it; may be spurious)
  kTimedOut,  // the timeout passed
};

// Sleeps while `word` holds `expected`, at most `timeout` when one is given. Spurious returns
// are possible: callers re-check their condition.
WaitResult wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                           std::optional<std::chrono::nanoseconds> timeout = std::nullopt) noexcept;

// Wakes one / every thread waiting on `word`.
void wake_one(const std::atomic<std::uint32_t>& word) noexcept;
void wake_all(const std::atomic<std::uint32_t>& word) noexcept;

// Gives the processor to another ready thread (sched_yield).
void yield_thread() noexcept;

}  // namespace oskel::platform
