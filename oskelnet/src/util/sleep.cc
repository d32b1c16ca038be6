/*
 * Coroutine pauses on the awaiting task's own executor: one of fixed length, one that polls a
 * condition up to a limit.
 */
#include "oskel/net/util/sleep.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace oskel::net {

Task<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_while(std::function<bool()> holds, std::chrono::milliseconds limit,
                       std::chrono::milliseconds look_every) {
  for (std::chrono::milliseconds waited{0}; waited < limit && holds(); waited += look_every) {
    // The last pause is cut to what remains: limit 25 ms with look_every 10 ms sleeps 10, 10, then
    // 5.
    co_await sleep_for(std::min(look_every, limit - waited));
  }
}

}  // namespace oskel::net
