#pragma once

// System time as the engine's formats keep it: 100-nanosecond ticks since 1601-01-01 UTC.

#include <compare>
#include <cstdint>

namespace oskel {

struct SystemTime {
  std::uint64_t ticks_since_1601 = 0;
  friend constexpr bool operator==(SystemTime, SystemTime) = default;
  friend constexpr auto operator<=>(SystemTime, SystemTime) = default;
};

// The Unix epoch in ticks since 1601-01-01.
inline constexpr SystemTime kUnixEpoch{0x019DB1DED53E8000ULL};

// The Unix epoch plus `secs` seconds and `nanos` nanoseconds (parts below 100 ns dropped; nanos is
// not checked against 10^9). Panics with "overflow when adding duration to `SystemTime`" when the
// result does not fit.
SystemTime system_time_from_secs_nanos(std::uint64_t secs, std::uint32_t nanos);

}  // namespace oskel
