/*
 * Helpers that print a token by its identity pointer and toss a coin.
 */
#include "oskel/net/util/task_runner.h"

#include <cstdio>
#include <random>

#include "oskel/std/platform/random.h"

namespace oskel::net {

std::string token_display(const CancellationToken& token) {
  char text[48];
  std::snprintf(text, sizeof text, "CancellationToken(%p)", token.identity());
  return text;
}

bool runner_coin() noexcept {
  // One generator per thread, seeded on that thread's first call, so tosses need no lock.
  thread_local std::minstd_rand generator(static_cast<std::uint32_t>(platform::random_u64()));
  return (generator() & 1) != 0;
}

}  // namespace oskel::net
