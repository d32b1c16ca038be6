/*
 * Reads the wall clock and the monotonic clock in nanoseconds, and converts wall time to 100 ns
 * ticks counted from an earlier epoch.
 */
#include "oskel/std/platform/clock.h"

#include <time.h>

namespace oskel::platform {

std::int64_t unix_time_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

static std::uint64_t ticks_since(std::int64_t unix_ns, std::uint64_t epoch_to_1970) {
  // Floor division so that times before 1970 still count down correctly.
  std::int64_t ticks = unix_ns / 100;
  // Division truncates toward zero: -150 / 100 is -1 with remainder -50, so the step down gives
  // -2.
  if (unix_ns % 100 < 0) --ticks;
  // Times before the epoch clamp to 0 instead of wrapping around as unsigned values.
  if (ticks < 0 && static_cast<std::uint64_t>(-ticks) > epoch_to_1970) return 0;
  return ticks < 0 ? epoch_to_1970 - static_cast<std::uint64_t>(-ticks)
                   : epoch_to_1970 + static_cast<std::uint64_t>(ticks);
}

std::uint64_t unix_ns_to_ticks_since_0001(std::int64_t unix_ns) noexcept {
  return ticks_since(unix_ns, kTicks0001To1970);
}

std::uint64_t unix_ns_to_ticks_since_1601(std::int64_t unix_ns) noexcept {
  return ticks_since(unix_ns, kTicks1601To1970);
}

std::uint64_t system_ticks_since_0001() noexcept {
  return unix_ns_to_ticks_since_0001(unix_time_ns());
}

std::uint64_t system_ticks_since_1601() noexcept {
  return unix_ns_to_ticks_since_1601(unix_time_ns());
}

// The starting point is arbitrary, so only differences between two readings mean anything; setting
// the wall clock does not make it jump.
std::uint64_t steady_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace oskel::platform
