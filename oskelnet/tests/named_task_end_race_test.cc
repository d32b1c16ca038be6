// Named tasks that end at the moment their token's watcher is cancelled, thousands of times: at
// once, after a yield, by throwing, after a short timer, each while another thread sets the
// token, with the token's ticks and the bodies' ends landing on every side of each other. Every
// task ends and releases its body; nothing is touched after it is freed (the sanitizers watch).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "oskel/net/util/named_task.h"
#include "oskel/net/util/oneshot.h"
#include "oskel/net/util/task_runner.h"
#include "oskel/std/panic.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;

enum class End {
  kAtOnce,
  kAfterYield,
  kThrowing,
  kPanicking,
  kAfterTimer,
  kNever,
  kWokenElsewhere
};

struct Released {
  std::atomic<int>* count;
  ~Released() { count->fetch_add(1); }
};

Task<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The mark is a parameter, so it goes with the body's frame whether or not the body ever ran.
Task<Result<void>> body(End end, std::unique_ptr<Released> mark,
                        std::shared_ptr<OneshotReceiver<bool>> woken) {
  (void)mark;
  switch (end) {
    case End::kAtOnce: co_return Result<void>{};
    case End::kAfterYield: co_await yield_once(); co_return Result<void>{};
    case End::kThrowing: co_await yield_once(); throw 7;
    case End::kPanicking: panic("the body gave up");
    case End::kAfterTimer: {
      asio::steady_timer timer(co_await asio::this_coro::executor, 200us);
      co_await timer.async_wait(asio::use_awaitable);
      co_return fail(Error::generic("the peer went away"));
    }
    case End::kWokenElsewhere: (void)co_await woken->receive(); co_return Result<void>{};
    case End::kNever: {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
      co_return Result<void>{};
    }
  }
  co_return Result<void>{};
}

TEST(NamedTaskEndRaceTest, TasksEndingAsTheirWatcherIsCancelledReleaseEverythingOnce) {
  testing::EventCapture quiet;  // the reports of thousands of failures stay in memory
  constexpr int kRounds = 1500;
  const End kEnds[] = {End::kAtOnce,     End::kAfterYield, End::kThrowing,      End::kPanicking,
                       End::kAfterTimer, End::kNever,      End::kWokenElsewhere};
  std::atomic<int> released{0};
  int spawned = 0;
  {
    NetRuntime rt(NetRuntime::Options{.worker_threads = 4, .blocking_threads = 1});
    for (int round = 0; round < kRounds; ++round) {
      std::vector<CancellationToken> tokens;
      std::vector<OneshotSender<bool>> wakes;
      for (End end : kEnds) {
        auto [sender, receiver] = make_oneshot<bool>();
        wakes.push_back(std::move(sender));
        CancellationToken token;
        // Some tokens are set before the start, the rest while the bodies end.
        if (round % 7 == 0) token.cancel();
        spawn_named_task(rt.strand(), TaskDescription::fixed("racing task"), token,
                         body(end, std::unique_ptr<Released>(new Released{&released}),
                              std::make_shared<OneshotReceiver<bool>>(std::move(receiver))));
        ++spawned;
        tokens.push_back(std::move(token));
      }
      std::thread canceller([&tokens, &wakes, round] {
        if (round % 3 == 1) std::this_thread::yield();
        for (std::size_t i = 0; i < tokens.size(); ++i) {
          // The body is woken from here just as its token is set, on either side of it.
          if (round % 2 == 0) wakes[i].send(true);
          tokens[i].cancel();
          if (round % 2 == 1) wakes[i].send(true);
        }
      });
      canceller.join();
      // Keep a bounded number of rounds in flight, so a round's ticks meet the next one's ends.
      if (round % 50 == 49) {
        ASSERT_TRUE(testing::eventually([&] { return released.load() == spawned; }, 10s))
            << released.load() << " of " << spawned << " released";
      }
    }
    ASSERT_TRUE(testing::eventually([&] { return released.load() == spawned; }, 10s))
        << released.load() << " of " << spawned << " released";
  }
  EXPECT_EQ(released.load(), spawned);
}

}  // namespace
}  // namespace oskel::net
