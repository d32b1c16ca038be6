/*
 * Converts seconds and nanoseconds after the Unix epoch to 100 ns ticks since 1601, panicking on
 * overflow.
 */
#include "oskel/std/system_time.h"

#include "oskel/std/panic.h"

namespace oskel {

SystemTime system_time_from_secs_nanos(std::uint64_t secs, std::uint32_t nanos) {
  std::uint64_t ticks;
  // 1 s and 250 ns add 10,000,002 ticks; the last 50 ns are dropped.
  if (__builtin_mul_overflow(secs, std::uint64_t{10'000'000}, &ticks) ||
      __builtin_add_overflow(ticks, std::uint64_t{nanos / 100}, &ticks) ||
      __builtin_add_overflow(ticks, kUnixEpoch.ticks_since_1601, &ticks)) {
    panic("overflow when adding duration to `SystemTime`");
  }
  return SystemTime{ticks};
}

}  // namespace oskel
