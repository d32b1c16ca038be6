// Sleeping on the runtime's timer: a sleep lasts at least its delay; a sleep while a condition
// holds looks before every sleep, shortens the last one to the limit and gives up there; a task
// cancelled while it sleeps ends long before its delay is over.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "oskel/net/util/sleep.h"
#include "oskel/net/util/task_runner.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr int kAlways = 1'000'000;

struct SleepCase {
  const char* name;
  // none: sleep_for(limit); else sleep_while whose condition holds for this many looks.
  std::optional<int> holding_looks;
  milliseconds limit;
  milliseconds look_every;
  std::optional<milliseconds> cancel_after;
  int looks;              // the looks at the condition (when not cancelled)
  milliseconds at_least;  // the sleeps the case adds up to
  bool canceled;
};

Task<bool> run_case(const SleepCase& c, CancellationToken token, std::atomic<int>* looks) {
  Task<void> body =
      c.holding_looks ? sleep_while([&c, looks] { return looks->fetch_add(1) < *c.holding_looks; },
                                    c.limit, c.look_every)
                      : sleep_for(c.limit);
  const RunOutcome<void> outcome = co_await run_until_canceled(token, std::move(body));
  co_return outcome.canceled;
}

TEST(TimerSleep, DelaysLooksGivingUpAndCancellation) {
  NetRuntime rt;
  const SleepCase cases[] = {
      {"no delay", std::nullopt, 0ms, 0ms, std::nullopt, 0, 0ms, false},
      {"a delay", std::nullopt, 30ms, 0ms, std::nullopt, 0, 30ms, false},
      {"cancelled while sleeping", std::nullopt, 10'000ms, 0ms, 20ms, 0, 20ms, true},
      {"no longer holds at the start", 0, 250ms, 10ms, std::nullopt, 1, 0ms, false},
      {"stops holding after two looks", 2, 250ms, 10ms, std::nullopt, 3, 20ms, false},
      {"gives up at the limit, the last sleep shortened", kAlways, 35ms, 10ms, std::nullopt, 4,
       35ms, false},
      {"one sleep when the look is past the limit", kAlways, 15ms, 50ms, std::nullopt, 1, 15ms,
       false},
      {"no limit, no look", kAlways, 0ms, 10ms, std::nullopt, 0, 0ms, false},
      {"cancelled while it waits for a change", kAlways, 10'000ms, 10ms, 30ms, 0, 30ms, true},
  };
  for (const SleepCase& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken token;
    std::atomic<int> looks{0};
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::jthread> canceller;
    if (c.cancel_after) {
      canceller.emplace([&token, after = *c.cancel_after] {
        std::this_thread::sleep_for(after);
        token.cancel();
      });
    }
    const bool canceled = testing::run(rt, run_case(c, token, &looks));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(canceled, c.canceled);
    EXPECT_GE(elapsed, c.at_least);
    if (c.canceled) {
      EXPECT_LT(elapsed, 5s);
    }
    // A cancelled wait for a change looked as often as it slept until then.
    if (c.canceled && c.holding_looks) {
      EXPECT_GT(looks.load(), 0);
    } else {
      EXPECT_EQ(looks.load(), c.looks);
    }
  }
}

}  // namespace
}  // namespace oskel::net
