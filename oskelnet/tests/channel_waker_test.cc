// A bounded wait on a channel waker: a wake-up left before the wait ends it at once, one from
// another thread ends it early, none lets it end at its limit, and the waker may go away while
// the timer's handler is still to run.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "oskel/net/util/waker.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using testing::run;
using Clock = std::chrono::steady_clock;

// How long `wait_at_most(limit)` took, the waker woken `wake_after` into the wait by another
// thread (never when negative), or once before the wait when `wake_first`.
Task<Clock::duration> timed_wait(std::chrono::milliseconds limit, bool wake_first,
                                 std::chrono::milliseconds wake_after) {
  std::shared_ptr<ChannelWaker> waker = co_await make_channel_waker();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (wake_first) waker->wake();
  std::thread waking;
  if (wake_after >= 0ms) {
    waking = std::thread([waker, wake_after] {
      std::this_thread::sleep_for(wake_after);
      waker->wake();
    });
  }
  const Clock::time_point start = Clock::now();
  co_await wait_at_most(waker, timer, limit);
  const Clock::duration took = Clock::now() - start;
  if (waking.joinable()) waking.join();
  co_return took;
}

TEST(ChannelWakerTest, ABoundedWaitEndsAtTheFirstOfWakeUpAndLimit) {
  NetRuntime rt;
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool wake_first;
    std::chrono::milliseconds wake_after;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  const Case cases[] = {
      {"woken before the wait", 10s, true, -1ms, 0ms, 5s},
      {"woken while waiting", 10s, false, 30ms, 25ms, 5s},
      {"never woken", 40ms, false, -1ms, 40ms, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::duration took = run(rt, timed_wait(c.limit, c.wake_first, c.wake_after));
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

Task<void> wait_then_drop(std::shared_ptr<bool> done) {
  // Woken at once: the timer's handler is left to run after the waker and the timer are gone.
  {
    std::shared_ptr<ChannelWaker> waker = co_await make_channel_waker();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    waker->wake();
    co_await wait_at_most(waker, timer, 1ms);
  }
  co_await testing::sleep_for(20ms);
  // One timer serves wait after wait.
  std::shared_ptr<ChannelWaker> waker = co_await make_channel_waker();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) co_await wait_at_most(waker, timer, 1ms);
  waker->wake();
  co_await wait_at_most(waker, timer, 10s);
  *done = true;
}

TEST(ChannelWakerTest, TheTimerOutlivingItsWaiterIsHarmless) {
  NetRuntime rt;
  auto done = std::make_shared<bool>(false);
  run(rt, wait_then_drop(done));
  EXPECT_TRUE(*done);
}

// The expiries of the timer after each of four waits: two woken at once with a long limit, one
// with a shorter limit than the armed expiry, and one woken at once after it.
Task<std::vector<Clock::time_point>> expiries_of_successive_waits() {
  std::shared_ptr<ChannelWaker> waker = co_await make_channel_waker();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<Clock::time_point> expiries;
  for (const std::chrono::milliseconds limit : {10'000ms, 10'000ms, 5ms, 10'000ms}) {
    if (limit > 5ms) waker->wake();
    co_await wait_at_most(waker, timer, limit);
    expiries.push_back(timer.expiry());
  }
  co_return expiries;
}

TEST(ChannelWakerTest, AWaitEndedEarlyLeavesItsDeadlineToTheNext) {
  NetRuntime rt;
  const Clock::time_point start = Clock::now();
  const std::vector<Clock::time_point> e = run(rt, expiries_of_successive_waits());
  ASSERT_EQ(e.size(), 4u);
  // The second wait kept the first one's deadline instead of setting the timer again.
  EXPECT_EQ(e[1], e[0]);
  // A shorter limit sets it earlier, and that wait ended by the timer, long before the first
  // deadline; the wait after it, finding the timer expired, set it again.
  EXPECT_LT(e[2], e[0]);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_GT(e[3], e[2] + 5s);
}

}  // namespace
}  // namespace oskel::net
