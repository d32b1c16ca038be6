#pragma once

// Clocks. System time is counted in 100-nanosecond ticks, since 0001-01-01 or since
// 1601-01-01 (UTC, proleptic Gregorian calendar, no leap seconds), as each format says.

#include <chrono>
#include <cstdint>

namespace oskel::platform {

inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;
// From 0001-01-01 to 1601-01-01, to 1970-01-01; from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kTicks0001To1601 = 504'911'232'000'000'000ULL;
inline constexpr std::uint64_t kTicks0001To1970 = 621'355'968'000'000'000ULL;
inline constexpr std::uint64_t kTicks1601To1970 = 116'444'736'000'000'000ULL;

// Nanoseconds since 1970-01-01 UTC (clock_gettime(CLOCK_REALTIME)).
std::int64_t unix_time_ns() noexcept;
// Now in ticks since 0001-01-01 / 1601-01-01.
std::uint64_t system_ticks_since_0001() noexcept;
std::uint64_t system_ticks_since_1601() noexcept;

// Conversions of a Unix time in nanoseconds (times before the epoch of the count give 0).
std::uint64_t unix_ns_to_ticks_since_0001(std::int64_t unix_ns) noexcept;
std::uint64_t unix_ns_to_ticks_since_1601(std::int64_t unix_ns) noexcept;

// The monotonic clock for intervals.
using SteadyClock = std::chrono::steady_clock;
inline SteadyClock::time_point steady_now() noexcept { return SteadyClock::now(); }
// Monotonic nanoseconds from an arbitrary origin.
std::uint64_t steady_ns() noexcept;

}  // namespace oskel::platform
