/*
 * Turns a relative timeout into a steady-clock deadline, or nullopt when the clock cannot
 * represent it.
 */
#include "oskel/net/util/timeout.h"

#include <limits>

namespace oskel::net {

std::optional<std::chrono::steady_clock::time_point> deadline_after(Timeout timeout) {
  using Clock = std::chrono::steady_clock;
  using Rep = Clock::duration::rep;
  constexpr Rep kNanosPerSecond = 1'000'000'000;
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  const Clock::time_point now = Clock::now();
  const Rep room =
      Clock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  // secs * 1e9 + nanos must not exceed the room left on the clock.
  if (timeout.secs > static_cast<std::uint64_t>(room / kNanosPerSecond)) return std::nullopt;
  // Cannot overflow: secs is at most room / 1e9 here, so span is at most room.
  const Rep span = static_cast<Rep>(timeout.secs) * kNanosPerSecond;
  // Subtracts because span + nanos could overflow: with room 5'000'000'007 and 5 s, 7 nanos fit
  // and 8 do not.
  if (room - span < static_cast<Rep>(timeout.nanos)) return std::nullopt;
  return now + Clock::duration(span + static_cast<Rep>(timeout.nanos));
}

}  // namespace oskel::net
