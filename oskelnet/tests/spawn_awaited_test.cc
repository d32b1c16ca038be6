// Waiting for a task spawned on a strand: the waiter's cancellation reaches a task still running,
// and a cancellation forwarded just as the task ends (the forwarding queued on the strand, the
// task's end and the waiter's resumption done before it runs) touches nothing already freed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "oskel/net/util/spawn_awaited.h"
#include "support/net_test_support.h"

namespace oskel::net {
namespace {

using namespace std::chrono_literals;

// Two contexts on a thread each: the waiter runs on `a`, the task on a strand of `b`.
struct TwoContexts {
  asio::io_context a;
  asio::io_context b;
  asio::executor_work_guard<asio::io_context::executor_type> keep_a = asio::make_work_guard(a);
  asio::executor_work_guard<asio::io_context::executor_type> keep_b = asio::make_work_guard(b);
  Executor strand = asio::make_strand(b.get_executor());
  std::thread ta{[this] { a.run(); }};
  std::thread tb{[this] { b.run(); }};

  ~TwoContexts() {
    keep_a.reset();
    keep_b.reset();
    a.stop();
    b.stop();
    ta.join();
    tb.join();
  }

  // Runs `f` on `a` and waits for it.
  template <class F>
  void on_a(F f) {
    std::promise<void> done;
    asio::post(a, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

using testing::eventually;

bool set(const std::atomic<bool>& flag) {
  return eventually([&] { return flag.load(); });
}

TEST(SpawnAwaited, TheWaitersCancellationReachesARunningTask) {
  // The signal outlives the contexts: the waiter's frame clears its slot as it ends.
  asio::cancellation_signal cancel;
  TwoContexts c;
  std::atomic<bool> waiting{false};
  std::atomic<bool> ended{false};
  std::promise<bool> aborted;
  auto task = [&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    waiting = true;
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    aborted.set_value(ec == asio::error::operation_aborted);
  };
  auto waiter = [&]() -> Task<void> {
    co_await spawn_awaited(c.strand, task());
    ended = true;
  };
  c.on_a([&] {
    asio::co_spawn(c.a, waiter(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  });
  ASSERT_TRUE(set(waiting));
  c.on_a([&] { cancel.emit(asio::cancellation_type::terminal); });
  auto result = aborted.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(set(ended));
}

TEST(SpawnAwaited, ACancellationForwardedAsTheTaskEndsFindsNothingFreed) {
  for (int round = 0; round < 20; ++round) {
    asio::cancellation_signal cancel;
    TwoContexts c;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    std::atomic<bool> resumed{false};
    std::atomic<bool> blocker_done{false};
    auto task = [&]() -> Task<void> {
      // Resumed from the strand's queue once, so that its end goes straight to the waiter.
      co_await asio::post(c.strand, asio::use_awaitable);
      running = true;
      (void)set(release);
    };
    auto waiter = [&]() -> Task<void> {
      co_await spawn_awaited(c.strand, task());
      resumed = true;
    };
    c.on_a([&] {
      asio::co_spawn(c.a, waiter(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    });
    ASSERT_TRUE(set(running));
    // Behind the task on the strand: held until the waiter has resumed, so that the forwarded
    // cancellation queued next runs only after the task's end was handled.
    asio::post(c.strand, [&] {
      (void)set(resumed);
      blocker_done = true;
    });
    c.on_a([&] { cancel.emit(asio::cancellation_type::terminal); });
    release = true;
    ASSERT_TRUE(set(blocker_done));
    // The forwarded cancellation runs after the blocker; a job queued after it shows it ran.
    std::promise<void> after;
    asio::post(c.strand, [&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(resumed.load());
  }
}

}  // namespace
}  // namespace oskel::net
