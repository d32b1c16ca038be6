#pragma once

// How much longer the tests' timing bounds are under ThreadSanitizer. The bounds are measured
// against the ci build (AddressSanitizer at -O1); ThreadSanitizer runs the same work about three
// to four times slower than that (a handshake's key derivation: 150 ms there, 500 ms under
// ThreadSanitizer, with the machine otherwise idle). A test scales a bound with `slowed`, and
// scales with it every limit of the engine's that the bound is set against, so that what it
// shows (this comes before that limit) stays the same; every other build keeps its bounds as
// they are.

#include <chrono>

namespace oskel::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kThreadSanitizerSlowdown = 4;
#else
inline constexpr int kThreadSanitizerSlowdown = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> slowed(std::chrono::duration<Rep, Period> bound) {
  return bound * kThreadSanitizerSlowdown;
}

}  // namespace oskel::testing
