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
  thread_local std::minstd_rand generator(static_cast<std::uint32_t>(platform::random_u64()));
  return (generator() & 1) != 0;
}

Task<void> watch_token(CancellationToken token, std::chrono::steady_clock::time_point first_tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = first_tick;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (token.is_cancelled()) co_return;
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCancelSamplingPeriod);
  }
}

}  // namespace oskel::net
